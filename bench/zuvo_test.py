#!/usr/bin/python3
"""zuvo-test's job as a user would write it in Python with pyserial.

The benchmark's third contender: find the device among the candidate paths,
identify it, make the query exchanges printing every reply, put the port's
settings back. Run with the system python3 and Debian's python3-serial.
"""
import os
import sys
import termios

import serial

# The wire protocol, mirrored from device/protocol.h (keep the two alike).
IDENTIFY_REQUEST = b"\x01"
IDENTIFY_ANSWER = b"D"
VERSION_PREFIX = b"zu"
VERSION_LENGTH = 5
QUERY_REQUEST = b"A"
QUERY_COUNT = 256
CANDIDATE_PATHS = ("/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0", "/dev/ttyACM1")

# The link's read time-out, 3.0 s.
READ_TIMEOUT = 3.0


def saved_settings(path):
    """The port's settings before pyserial changes them, or None."""
    try:
        port = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        return termios.tcgetattr(port) if os.isatty(port) else None
    finally:
        os.close(port)


def put_back(port, settings):
    port.reset_input_buffer()
    port.reset_output_buffer()
    termios.tcsetattr(port.fileno(), termios.TCSANOW, settings)


def read_err(port):
    print("Read ERR %x" % port.fileno())


def search_zuvo(path):
    settings = saved_settings(path)
    if settings is None:
        print("ERROR opening %s" % path, file=sys.stderr)
        return None
    try:
        port = serial.Serial(path, 38400, bytesize=serial.EIGHTBITS,
                             parity=serial.PARITY_EVEN,
                             stopbits=serial.STOPBITS_ONE, timeout=READ_TIMEOUT)
    except (serial.SerialException, termios.error):
        print("ERROR opening %s" % path, file=sys.stderr)
        return None
    print("Opened Device %s" % path)
    port.reset_input_buffer()
    port.write(IDENTIFY_REQUEST)
    answer = port.read(1)
    if len(answer) != 1:
        read_err(port)
    if answer != IDENTIFY_ANSWER:
        print("Response = %s" % (answer or b"\0").decode("latin-1"), file=sys.stderr)
        put_back(port, settings)
        port.close()
        return None
    version = port.read(VERSION_LENGTH)
    if len(version) != VERSION_LENGTH:
        read_err(port)
    if not version.startswith(VERSION_PREFIX):
        put_back(port, settings)
        port.close()
        return None
    print("Found ZUVO Version : %s" % version.decode("latin-1"), file=sys.stderr)
    return port, settings


def main():
    for path in CANDIDATE_PATHS:
        found = search_zuvo(path)
        if found:
            break
    else:
        sys.stderr.write("ZUVO Open Failed")
        return 1
    port, settings = found
    reply = b"\0"
    for _ in range(QUERY_COUNT):
        port.write(QUERY_REQUEST)
        answer = port.read(1)
        if answer:
            reply = answer
        else:
            read_err(port)
        print("res = %s" % reply.decode("latin-1"))
    put_back(port, settings)
    port.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
