/*
 * Turns a termios into text, either as the compact fields of a trace line or as words, and
 * converts between baud rates and speed_t codes through one table. Small helpers each phrase one
 * aspect of the settings, and describe_settings joins their answers with commas. settings_fields
 * and same_line_settings cover the same eight fields, so a field added to one belongs in the other
 * too. No port is touched and no state is kept between calls.
 */
#include "sim/line_settings.h"

#include <cstdio>

namespace
{

struct speed_entry {
    speed_t speed;
    unsigned long value;
};

// Searched by rate in speed_of and by code in speed_value. A rate without a row here is refused by
// the first, and its code is shown bare by the second.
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
    // CSIZE masks two bits, so with the three cases above ruled out only CS8 is left.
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
    // PARENB alone ends as "even parity, not checked on input"; with PARODD and INPCK added it is
    // "odd parity".
    std::string parity = (t.c_cflag & PARODD) != 0 ? "odd parity" : "even parity";
    // Without INPCK a received parity error goes unnoticed.
    return parity + ((t.c_iflag & INPCK) != 0 ? "" : ", not checked on input");
}

std::string describe_flow(const struct termios &t)
{
    bool hardware = (t.c_cflag & CRTSCTS) != 0;
    // One direction is enough to count as software flow control, so IXON alone reads the same as
    // IXON with IXOFF.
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
// Holds any unsigned: 4294967295 tenths give "429496729.5 s", 13 characters and the terminator.
constexpr size_t seconds_text_size = 16;

// Integer division and remainder give the two parts, so nothing is rounded: 30 becomes "3.0 s" and
// 5 becomes "0.5 s".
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
    // VMIN and VTIME mean nothing in canonical mode, so this is settled before either is read.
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
    // With both set, the timer starts only once a first byte has come, so a silent line keeps the
    // read waiting. VMIN 4 and VTIME 5 give "a read waits for 4 bytes or 0.5 s of quiet after a
    // byte".
    return "a read waits for " + bytes + " or " + tenths_in_seconds(time) +
           " of quiet after a byte";
}

// Room for the settings part at its widest, with the terminator.
constexpr size_t settings_text_size = 160;

} // namespace

// speed is written only on a match. A baud of 0 matches B0, so a caller that cannot use a hang-up
// has to refuse 0 itself, as parse_speed does.
bool speed_of(unsigned long baud, speed_t &speed)
{
    for (const speed_entry &entry : speeds)
        if (entry.value == baud) {
            speed = entry.speed;
            return true;
        }
    return false;
}

unsigned long speed_value(speed_t speed)
{
    for (const speed_entry &entry : speeds)
        if (entry.speed == speed)
            return entry.value;
    // Not a rate Linux names: show the code itself rather than hide it.
    return speed;
}

bool same_line_settings(const struct termios &a, const struct termios &b)
{
    // Compared field by field, not as whole structs: a difference in another control character,
    // which the trace does not show, must not count as a change.
    return cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
           a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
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

std::string describe_settings(const struct termios &t)
{
    // "raw" says only that ICANON is off; signal characters or output processing may still be on.
    return describe_speed(t) + ", " + describe_data_bits(t) + ", " + describe_parity(t) + ", " +
           ((t.c_cflag & CSTOPB) != 0 ? "2 stop bits" : "1 stop bit") + ", " + describe_flow(t) +
           ", " + ((t.c_lflag & ICANON) != 0 ? "canonical" : "raw") + ", " +
           ((t.c_lflag & ECHO) != 0 ? "echo" : "no echo") + ", " + describe_read(t);
}
