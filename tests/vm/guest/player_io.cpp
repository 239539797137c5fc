/*
 * Gives the player one way to fail, a message and exit status 1, so callers of the writers get no
 * error back to handle. The two file writers share one helper and differ only in the open flags.
 */
#include "tests/vm/guest/player_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "chip-player: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

namespace
{

void write_to(const std::string &path, int flags, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
    // A short write counts as failure here, with no second try for the rest.
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        die("cannot write " + path);
    (void)close(fd);
}

} // namespace

// To a file that exists (configfs, sysfs).
void write_text(const std::string &path, const std::string &text)
{
    write_to(path, 0, text);
}

// A file of its own.
void write_whole(const std::string &path, const std::string &text)
{
    write_to(path, O_CREAT | O_TRUNC, text);
}

void write_all(int fd, const std::uint8_t *bytes, std::size_t count, const char *what)
{
    while (count > 0) {
        ssize_t done = write(fd, bytes, count);
        if (done < 0 && errno == EINTR)
            continue;
        // A return of zero ends the run too; otherwise the loop could spin without progress.
        if (done <= 0)
            die(what);
        bytes += done;
        count -= static_cast<std::size_t>(done);
    }
}
