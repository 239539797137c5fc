// The ZUVO wire protocol and where the device is looked for. The program,
// the simulator and the tests all take these values from here.
//
//   identification  request 0x01  reply 'D', then 5 bytes of version text
//                                 beginning with "zu"
//   query           request 'A'   reply 1 byte, any value
//
// on a line of 38400 baud, 8 data bits, even parity and one stop bit
// (line_speed, line_frame: the serial link's own, from serial/line_frame.h).
#pragma once

#include "serial/line_frame.h"

#include <array>

inline constexpr unsigned char identify_request = 0x01;
inline constexpr unsigned char identify_answer = 'D';
inline constexpr int identify_answer_length = 1;
inline constexpr char version_prefix[] = "zu";
inline constexpr int version_prefix_length = 2;
inline constexpr int version_length = 5;

inline constexpr unsigned char query_request = 'A';
inline constexpr int query_reply_length = 1;

// How many query exchanges a test run makes.
inline constexpr int query_count = 256;

// The probe's reply buffer: room for the version text and its terminator.
inline constexpr int reply_buffer_size = 10;

// Tried in this order; the first that identifies itself is used.
inline constexpr std::array<const char *, 4> candidate_paths = {
    "/dev/ttyUSB0",
    "/dev/ttyUSB1",
    "/dev/ttyACM0",
    "/dev/ttyACM1",
};
