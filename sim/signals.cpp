#include "sim/signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

namespace
{

int stop_pipe[2] = {-1, -1};

void (*give_back_first)() = nullptr;

// The signals whose default action ends the process, but for the three the
// stop pipe takes, SIGPIPE, which is ignored, and SIGKILL, which cannot be
// caught. The real-time ones are added where they are caught.
constexpr int ending_signals[] = {SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                                  SIGUSR1, SIGSEGV,   SIGUSR2, SIGALRM, SIGSTKFLT, SIGXCPU,
                                  SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,    SIGSYS};

// The port first, then the ending the signal was going to bring. A fault
// signal comes back at once from the faulting instruction; any other is
// raised again and arrives as the handler returns.
void give_back_and_end(int number)
{
    give_back_first();
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    (void)sigaction(number, &fallback, nullptr);
    (void)raise(number);
}

bool catch_ending(int number)
{
    struct sigaction before = {};
    if (sigaction(number, nullptr, &before) != 0)
        return false;
    // Ignored by whoever started us (nohup and the like): still ignored.
    if (before.sa_handler == SIG_IGN)
        return true;
    struct sigaction ending = {};
    ending.sa_handler = give_back_and_end;
    sigfillset(&ending.sa_mask);
    return sigaction(number, &ending, nullptr) == 0;
}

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
    for (int number : {SIGINT, SIGTERM, SIGHUP})
        if (sigaction(number, &stop, nullptr) != 0)
            return -1;
    // A program that vanishes mid-write must not take the simulator with it.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0)
        return -1;
    return stop_pipe[0];
}

bool catch_ending_signals(void (*give_back)())
{
    give_back_first = give_back;
    for (int number : ending_signals)
        if (!catch_ending(number))
            return false;
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
        if (!catch_ending(number))
            return false;
    return true;
}
