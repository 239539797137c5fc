#include "app/process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

bool keep_standard_streams_open()
{
    // A closed standard stream would be the lowest free descriptor, so the
    // first port opened would take it, and the messages meant for that stream
    // would go to the device. Going up from 0, every lower stream is open by
    // the time a closed one is met, so the open takes exactly its number.
    // Where there is no /dev/null (a chroot, a minimal container), an
    // anonymous memory file holds the number instead: it is never a port,
    // and it takes the few kilobytes of a run's lines without complaint.
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (fcntl(stream, F_GETFD) != -1)
            continue;
        if (open("/dev/null", O_RDWR) != -1)
            continue;
        if (memfd_create("zuvo-test closed stream", 0) != -1)
            continue;
        int memory_error = errno;
        // Nothing may stand in for the stream, so a port would: the device
        // must never receive the report. Said on whichever stream works.
        const char *line = "zuvo-test: standard %s is closed and nothing can hold its place "
                           "(no /dev/null, no memory file: %s); no port was opened\n";
        const char *names[] = {"input", "output", "error"};
        if (std::fprintf(stderr, line, names[stream], std::strerror(memory_error)) < 0)
            (void)std::fprintf(stdout, line, names[stream], std::strerror(memory_error));
        (void)std::fflush(stdout);
        return false;
    }
    return true;
}

void print_line_by_line()
{
    // Into a file or a pipe, stdio would hold standard output back in a block
    // while standard error goes out at once: a log made of both would lose its
    // order, a pipe reader would see nothing for minutes against a silent
    // device, and a signal would lose whatever was held.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    (void)std::setvbuf(stderr, nullptr, _IONBF, 0);
}
