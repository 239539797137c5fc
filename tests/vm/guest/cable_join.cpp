#include "tests/vm/guest/cable_join.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::string fifo_path(int from, int to)
{
    return "/tmp/cable-" + std::to_string(from) + "-to-" + std::to_string(to);
}

std::string line_path(int n)
{
    return "/tmp/cable-line-" + std::to_string(n);
}

[[noreturn]] void give_up(const std::string &what)
{
    std::perror(("chip-player: " + what).c_str());
    std::exit(1);
}

// Opened for reading and writing, so that neither end waits for the other
// to open its side, and a reader never sees an end of file.
int open_fifo(const std::string &path)
{
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
        give_up("cannot make " + path);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        give_up("cannot open " + path);
    return fd;
}

} // namespace

cable_end open_cable_end(int n, int peer)
{
    return {open_fifo(fifo_path(peer, n)), open_fifo(fifo_path(n, peer))};
}

void publish_line(int n, const uart_line &line)
{
    // Whole or not at all: the peer reads it at any moment.
    const std::string path = line_path(n);
    const std::string partial = path + ".new";
    std::FILE *file = std::fopen(partial.c_str(), "w");
    if (!file)
        give_up("cannot write " + partial);
    std::fprintf(file, "%u %u %d %u\n", static_cast<unsigned>(line.baud), line.data_bits,
                 static_cast<int>(line.parity), line.stop_bits);
    if (std::fclose(file) != 0 || std::rename(partial.c_str(), path.c_str()) != 0)
        give_up("cannot write " + path);
}

uart_line published_line(int n)
{
    uart_line line;
    std::FILE *file = std::fopen(line_path(n).c_str(), "r");
    if (!file)
        return line;
    unsigned baud = 0;
    unsigned data_bits = 0;
    int parity = 0;
    unsigned stop_bits = 0;
    if (std::fscanf(file, "%u %u %d %u", &baud, &data_bits, &parity, &stop_bits) == 4) {
        line.baud = baud;
        line.data_bits = data_bits;
        line.parity = static_cast<parity_kind>(parity);
        line.stop_bits = stop_bits;
    }
    (void)std::fclose(file);
    return line;
}
