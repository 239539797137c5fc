#include "tests/support/files.h"

#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
        ssize_t n = read(stream, chunk, sizeof chunk);
        if (n <= 0)
            break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    return bytes;
}

int waiting_count(int stream)
{
    int count = -1;
    if (ioctl(stream, FIONREAD, &count) != 0)
        return -1;
    return count;
}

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

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string link_target(const std::string &path)
{
    char target[PATH_MAX];
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length < 0 ? "" : std::string(target, static_cast<size_t>(length));
}
