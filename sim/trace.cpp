#include "sim/trace.h"

#include "sim/bytes.h"
#include "sim/line_settings.h"

#include <chrono>
#include <cstdio>

namespace
{

// Trace state, one instance for the whole process.
bool tracing = false;
bool tracing_words = false;
// Set at compile time (constinit), so no code runs before main that could
// throw, whatever clang-tidy assumes of the type's constructor.
constinit std::chrono::steady_clock::time_point started; // NOLINT(cert-err58-cpp)

double seconds_since_start()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void put_line(const std::string &line)
{
    // One write per line, flushed at once: a reader never sees half a line
    // or waits for a buffer to fill.
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// Room for the time at its widest, with the terminator.
constexpr size_t time_text_size = 32;

std::string format_time(double seconds)
{
    char text[time_text_size];
    std::snprintf(text, sizeof text, "%10.6f", seconds);
    return text;
}

} // namespace

void start_trace(bool enabled, bool in_words)
{
    tracing = enabled;
    tracing_words = in_words;
    started = std::chrono::steady_clock::now();
}

void trace_received(std::string_view bytes)
{
    if (tracing)
        put_line(format_traffic(seconds_since_start(), "<-", bytes));
}

void trace_sent(std::string_view bytes)
{
    if (tracing)
        put_line(format_traffic(seconds_since_start(), "->", bytes));
}

void trace_settings(const struct termios &t)
{
    if (!tracing)
        return;
    double seconds = seconds_since_start();
    put_line(format_settings(seconds, t));
    // A line of its own, so that readers of the settings line never meet it.
    if (tracing_words)
        put_line(format_time(seconds) + " in words: " + describe_settings(t));
}

std::string format_traffic(double seconds, std::string_view arrow, std::string_view bytes)
{
    return format_time(seconds) + " " + std::string(arrow) + " " + format_bytes(bytes);
}

std::string format_settings(double seconds, const struct termios &t)
{
    return format_time(seconds) + " settings " + settings_fields(t);
}
