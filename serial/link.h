// The serial link: the one open port, its working line settings, and the
// byte-level operations everything else talks to the device through.
//
// In the order a run uses them, once discovery has opened the port into fd
// and holds it (serial/hold/port_hold.h: flock, the lock file, exclusive mode,
// the driver's low-latency mode):
//   setup_port()              save the port's settings, flush, apply 38400 8E1
//                             raw; a port that refuses them is still tried
//   swrite(c)                 send one byte; 0 when it went out, -1 otherwise
//   read_bytes(count, buffer) gather count bytes within 3.0 s of the call; 0
//                             when they all came, read_short (82) otherwise,
//                             after "Read ERR %x\n"
//   close_zuvo()              flush, give the port its former settings back
//                             (only ones read from it), let other programs
//                             open it again and remove the lock file
//
// And from a signal handler, at any moment of the above:
//   give_port_back_now()      what close_zuvo gives back, of a port held and
//                             not yet given back: its hold, and its settings
//                             once they were read; async-signal-safe
#pragma once

#include <termios.h>

// Link state, one instance for the whole process. The records are visible so
// that the link's tests can look at exactly what was saved and applied.
extern int fd;                // the port in use; written by every open
extern struct termios oldtio; // the port's settings from before the set-up
extern struct termios newtio; // the working settings

inline constexpr int read_ok = 0;
inline constexpr int read_short = 'R'; // 82
inline constexpr int write_ok = 0;
inline constexpr int write_failed = -1;

// The line's read time-out in tenths of a second, and the bound on every
// read_bytes call, whatever the port's settings say.
inline constexpr int read_timeout_tenths = 30;

void setup_port();
int swrite(char c);
int read_bytes(int count, unsigned char *buffer);
void close_zuvo();
void give_port_back_now();
