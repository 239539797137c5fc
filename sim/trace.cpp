#include "sim/trace.h"

#include "sim/bytes.h"

#include <chrono>
#include <cstdio>

namespace
{

// Trace state, one instance for the whole process.
bool tracing = false;
std::chrono::steady_clock::time_point started;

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

std::string format_time(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%10.6f", seconds);
    return text;
}

struct speed_entry {
    speed_t speed;
    unsigned long value;
};

constexpr speed_entry speeds[] = {
    {B0, 0},
    {B50, 50},
    {B75, 75},
    {B110, 110},
    {B134, 134},
    {B150, 150},
    {B200, 200},
    {B300, 300},
    {B600, 600},
    {B1200, 1200},
    {B1800, 1800},
    {B2400, 2400},
    {B4800, 4800},
    {B9600, 9600},
    {B19200, 19200},
    {B38400, 38400},
    {B57600, 57600},
    {B115200, 115200},
    {B230400, 230400},
    {B460800, 460800},
    {B500000, 500000},
    {B576000, 576000},
    {B921600, 921600},
    {B1000000, 1000000},
    {B1152000, 1152000},
    {B1500000, 1500000},
    {B2000000, 2000000},
    {B2500000, 2500000},
    {B3000000, 3000000},
    {B3500000, 3500000},
    {B4000000, 4000000},
};

} // namespace

void start_trace(bool enabled)
{
    tracing = enabled;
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
    if (tracing)
        put_line(format_settings(seconds_since_start(), t));
}

std::string format_traffic(double seconds, std::string_view arrow, std::string_view bytes)
{
    return format_time(seconds) + " " + std::string(arrow) + " " + format_bytes(bytes);
}

std::string format_settings(double seconds, const struct termios &t)
{
    return format_time(seconds) + " settings " + settings_fields(t);
}

std::string settings_fields(const struct termios &t)
{
    char text[160];
    std::snprintf(text, sizeof text,
                  "ispeed=%lu ospeed=%lu iflag=0x%x oflag=0x%x cflag=0x%x lflag=0x%x vmin=%u "
                  "vtime=%u",
                  speed_value(cfgetispeed(&t)), speed_value(cfgetospeed(&t)),
                  static_cast<unsigned>(t.c_iflag), static_cast<unsigned>(t.c_oflag),
                  static_cast<unsigned>(t.c_cflag), static_cast<unsigned>(t.c_lflag),
                  static_cast<unsigned>(t.c_cc[VMIN]), static_cast<unsigned>(t.c_cc[VTIME]));
    return text;
}

unsigned long speed_value(speed_t speed)
{
    for (const speed_entry &entry : speeds)
        if (entry.speed == speed)
            return entry.value;
    // Not a rate Linux names: show the code itself rather than hide it.
    return speed;
}
