#include "sim/trace.h"

#include "sim/bytes.h"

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

// Room for each text at its widest, with the terminator.
constexpr size_t time_text_size = 32;
constexpr size_t settings_text_size = 160;

std::string format_time(double seconds)
{
    char text[time_text_size];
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

// glibc keeps one speed for both directions, so one is named.
std::string describe_speed(const struct termios &t)
{
    return std::to_string(speed_value(cfgetospeed(&t))) + " baud";
}

std::string describe_data_bits(const struct termios &t)
{
    switch (t.c_cflag & CSIZE) {
    case CS5:
        return "5 data bits";
    case CS6:
        return "6 data bits";
    case CS7:
        return "7 data bits";
    default:
        return "8 data bits";
    }
}

std::string describe_parity(const struct termios &t)
{
    if ((t.c_cflag & PARENB) == 0)
        return "no parity";
    // With CMSPAR the parity bit is constant: PARODD picks mark (1) or space (0).
    if ((t.c_cflag & CMSPAR) != 0)
        return (t.c_cflag & PARODD) != 0 ? "mark parity" : "space parity";
    std::string parity = (t.c_cflag & PARODD) != 0 ? "odd parity" : "even parity";
    // Without INPCK a received parity error goes unnoticed.
    return parity + ((t.c_iflag & INPCK) != 0 ? "" : ", not checked on input");
}

std::string describe_flow(const struct termios &t)
{
    bool hardware = (t.c_cflag & CRTSCTS) != 0;
    bool software = (t.c_iflag & (IXON | IXOFF)) != 0;
    if (hardware && software)
        return "RTS/CTS and XON/XOFF flow control";
    if (hardware)
        return "RTS/CTS flow control";
    if (software)
        return "XON/XOFF flow control";
    return "no flow control";
}

constexpr unsigned tenths_per_second = 10;
constexpr size_t seconds_text_size = 16;

std::string tenths_in_seconds(unsigned tenths)
{
    char text[seconds_text_size];
    std::snprintf(text, sizeof text, "%u.%u s", tenths / tenths_per_second,
                  tenths % tenths_per_second);
    return text;
}

// What one read() waits for, as VMIN and VTIME say in non-canonical mode.
std::string describe_read(const struct termios &t)
{
    if ((t.c_lflag & ICANON) != 0)
        return "a read waits for a whole line";
    unsigned min = t.c_cc[VMIN];
    unsigned time = t.c_cc[VTIME];
    std::string bytes = min == 1 ? "1 byte" : std::to_string(min) + " bytes";
    if (min == 0 && time == 0)
        return "a read returns at once";
    if (min == 0)
        return "a read waits up to " + tenths_in_seconds(time) + " for the first byte";
    if (time == 0)
        return "a read waits for " + bytes;
    return "a read waits for " + bytes + " or " + tenths_in_seconds(time) +
           " of quiet after a byte";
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

std::string settings_fields(const struct termios &t)
{
    char text[settings_text_size];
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

bool speed_of(unsigned long baud, speed_t &speed)
{
    for (const speed_entry &entry : speeds)
        if (entry.value == baud) {
            speed = entry.speed;
            return true;
        }
    return false;
}

std::string describe_settings(const struct termios &t)
{
    return describe_speed(t) + ", " + describe_data_bits(t) + ", " + describe_parity(t) + ", " +
           ((t.c_cflag & CSTOPB) != 0 ? "2 stop bits" : "1 stop bit") + ", " + describe_flow(t) +
           ", " + ((t.c_lflag & ICANON) != 0 ? "canonical" : "raw") + ", " +
           ((t.c_lflag & ECHO) != 0 ? "echo" : "no echo") + ", " + describe_read(t);
}
