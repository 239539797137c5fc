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
//
// The settings part of a line and its words are the line settings' own
// (sim/line_settings.h).
//
// Reading a log back (sim/trace_reader.cpp), for the programs that watch
// the simulator:
//   read_trace_line(line)             one line, or nothing when it has none
//                                     of the four formats
//   read_trace(log)                   every whole line of a log, in order;
//                                     the lines that are no trace line apart
//   bytes_received(entries)           every byte the "<-" lines show, in order
#pragma once

// Whoever compares a settings line with a termios record needs
// settings_fields, so it comes with the trace.
#include "sim/line_settings.h"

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
