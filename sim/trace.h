// The --trace log on standard error: one line per burst of bytes and one per
// change of the port's line settings, each flushed as it is written, since
// other programs read the log while the simulator runs.
//
//   start_trace(enabled)              note the start time; log only if enabled
//   trace_received(bytes)             "%10.6f <- hex... |printable|"
//   trace_sent(bytes)                 "%10.6f -> hex... |printable|"
//   trace_settings(t)                 "%10.6f settings ispeed=... vtime=N"
//   format_traffic(seconds, arrow, bytes)   one traffic line, without newline
//   format_settings(seconds, t)             one settings line, without newline
//   settings_fields(t)                "ispeed=... vtime=N": the line's settings part
//   speed_value(speed)                the baud rate a speed_t stands for
#pragma once

#include <string>
#include <string_view>
#include <termios.h>

void start_trace(bool enabled);
void trace_received(std::string_view bytes);
void trace_sent(std::string_view bytes);
void trace_settings(const struct termios &t);

std::string format_traffic(double seconds, std::string_view arrow, std::string_view bytes);
std::string format_settings(double seconds, const struct termios &t);
std::string settings_fields(const struct termios &t);
unsigned long speed_value(speed_t speed);
