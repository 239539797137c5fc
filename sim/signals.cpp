#include "sim/signals.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace
{

int stop_pipe[2] = {-1, -1};

// Only a write into the pipe: the event loop sees it in its next poll and
// ends the run itself, where it is safe to remove the link.
void note_stop(int /*number*/)
{
    int saved = errno;
    // A full pipe already holds a stop, so a failed write loses nothing.
    [[maybe_unused]] ssize_t written = write(stop_pipe[1], "s", 1);
    errno = saved;
}

} // namespace

int catch_stop_signals()
{
    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    struct sigaction stop = {};
    stop.sa_handler = note_stop;
    sigemptyset(&stop.sa_mask);
    // A program that vanishes mid-write must not take the simulator with it.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int number : stop_takes)
        if (sigaction(number, number == SIGPIPE ? &ignore : &stop, nullptr) != 0)
            return -1;
    return stop_pipe[0];
}
