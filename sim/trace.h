// The --trace log on standard error: one line per burst of bytes and one per
// change of the port's line settings, each flushed as it is written, since
// other programs read the log while the simulator runs.
//
//   start_trace(enabled, in_words)    note the start time; log only if enabled,
//                                     each settings line followed by its words
//   trace_received(bytes)             "%10.6f <- hex... |printable|"
//   trace_sent(bytes)                 "%10.6f -> hex... |printable|"
//   trace_settings(t)                 "%10.6f settings ispeed=... vtime=N", and
//                                     "%10.6f in words: 38400 baud, ..." if asked
//   format_traffic(seconds, arrow, bytes)   one traffic line, without newline
//   format_settings(seconds, t)             one settings line, without newline
//   settings_fields(t)                "ispeed=... vtime=N": the line's settings part
//   describe_settings(t)              "38400 baud, 8 data bits, even parity, 1 stop
//                                     bit, no flow control, raw, no echo, a read
//                                     waits up to 3.0 s for the first byte"
//   speed_value(speed)                the baud rate a speed_t stands for
//   speed_of(baud, speed)             the speed_t for a rate in baud; false
//                                     when Linux names no such rate
//
// Reading a log back (sim/trace_reader.cpp), for the programs that watch
// the simulator:
//   read_trace_line(line)             one line, or nothing when it has none
//                                     of the four formats
//   read_trace(log)                   every whole line of a log, in order;
//                                     the lines that are no trace line apart
//   bytes_received(entries)           every byte the "<-" lines show, in order
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <termios.h>
#include <vector>

void start_trace(bool enabled, bool in_words = false);
void trace_received(std::string_view bytes);
void trace_sent(std::string_view bytes);
void trace_settings(const struct termios &t);

std::string format_traffic(double seconds, std::string_view arrow, std::string_view bytes);
std::string format_settings(double seconds, const struct termios &t);
std::string settings_fields(const struct termios &t);
std::string describe_settings(const struct termios &t);
unsigned long speed_value(speed_t speed);
bool speed_of(unsigned long baud, speed_t &speed);

struct trace_entry {
    enum class kind { received, sent, settings, words };
    double seconds = 0;
    kind what = kind::received;
    // received and sent: the bytes of the burst; settings: the fields, as
    // settings_fields writes them; words: as describe_settings tells them
    std::string text;

    bool operator==(const trace_entry &) const = default;
};

struct trace_log {
    std::vector<trace_entry> entries;
    std::vector<std::string> bad_lines;
};

std::optional<trace_entry> read_trace_line(std::string_view line);
trace_log read_trace(std::string_view log);
std::string bytes_received(const std::vector<trace_entry> &entries);
