// A port's line settings as the simulator reads them off its terminal: the
// rates Linux names, the fields the trace's settings line shows, and the
// same settings in words.
//
//   speed_of(baud, speed)         the speed_t for a rate in baud; false when
//                                 Linux names no such rate
//   speed_value(speed)            the baud rate a speed_t stands for
//   same_line_settings(a, b)      whether a and b agree in every field that
//                                 settings_fields shows
//   settings_fields(t)            "ispeed=... vtime=N": the trace line's
//                                 settings part
//   describe_settings(t)          "38400 baud, 8 data bits, even parity, 1 stop
//                                 bit, no flow control, raw, no echo, a read
//                                 waits up to 3.0 s for the first byte"
#pragma once

#include <string>
#include <termios.h>

bool speed_of(unsigned long baud, speed_t &speed);
unsigned long speed_value(speed_t speed);
bool same_line_settings(const struct termios &a, const struct termios &b);
std::string settings_fields(const struct termios &t);
std::string describe_settings(const struct termios &t);
