// The frame of the line the device speaks, for the link's set-up and for the
// simulator on a real port alike: 38400 baud, 8 data bits, even parity
// (PARODD clear), one stop bit (CSTOPB clear). device/protocol.h names it
// beside the wire table.
#pragma once

#include <termios.h>

inline constexpr speed_t line_speed = B38400;
inline constexpr tcflag_t line_frame = CS8 | PARENB;
