#include "tests/support/oracle.h"

#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <unistd.h>

namespace printed
{

std::string opened(const std::string &path)
{
    return std::string(opened_prefix) + path + "\n";
}

std::string error_opening(const std::string &path)
{
    return "ERROR opening " + path + "\n";
}

std::string read_err(int port)
{
    // Hex by hand, so the oracle shares no format string with the program.
    static const char digits[] = "0123456789abcdef";
    unsigned value = static_cast<unsigned>(port);
    std::string hex;
    do {
        hex.insert(hex.begin(), digits[value % 16]);
        value /= 16;
    } while (value != 0);
    return "Read ERR " + hex + "\n";
}

std::string response(char first)
{
    return std::string("Response = ") + first + "\n";
}

std::string found(const std::string &version)
{
    return "Found ZUVO Version : " + version + "\n";
}

std::string res(char reply)
{
    return std::string(res_prefix) + reply + "\n";
}

} // namespace printed

bool same_settings(const struct termios &a, const struct termios &b)
{
    return termios_text(a) == termios_text(b);
}

std::string termios_text(const struct termios &t)
{
    // The speeds are the codes cfget*speed give: a second table of rates
    // here could disagree with the kernel's.
    std::ostringstream text;
    text << std::hex << std::showbase << "ispeed=" << cfgetispeed(&t)
         << " ospeed=" << cfgetospeed(&t) << " iflag=" << t.c_iflag << " oflag=" << t.c_oflag
         << " cflag=" << t.c_cflag << " lflag=" << t.c_lflag << std::dec
         << " line=" << static_cast<int>(t.c_line) << " cc=";
    for (size_t i = 0; i < NCCS; ++i)
        text << (i == 0 ? "" : ",") << static_cast<int>(t.c_cc[i]);
    return text.str();
}

std::optional<std::string> whole_file(const std::string &path)
{
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return std::nullopt;
    std::string bytes;
    char chunk[4096];
    ssize_t n;
    while ((n = read(file, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<size_t>(n));
    close(file);
    return bytes;
}

std::string waiting_bytes(int stream)
{
    std::string bytes;
    char chunk[4096];
    pollfd p{stream, POLLIN, 0};
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        ssize_t n = read(stream, chunk, sizeof chunk);
        if (n <= 0)
            break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    return bytes;
}
