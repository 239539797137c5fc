#include "app/process.h"

#include "serial/link.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace
{

// Every signal whose default action ends the process and that a process can
// catch, the real-time ones aside (their numbers are known only at run time).
// The stop signals and those ignored by default are not here: a run that is
// stopped and continued goes on as before.
constexpr int ending_signals[] = {
    // the ways a person, a pipeline or a supervisor ends a console program
    SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGIO,
    SIGPWR, SIGSTKFLT,
    // limits: CPU time, and a log file that reached its size limit
    SIGXCPU, SIGXFSZ,
    // something went wrong in the program itself
    SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

// What each signal did before this program set its own handler: a sanitizer's
// handler, for the faults it reports, still runs after the port is given back.
std::array<struct sigaction, NSIG> action_before = {};

bool has_own_handler(const struct sigaction &action)
{
    if ((action.sa_flags & SA_SIGINFO) != 0)
        return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

void give_port_back_and_end(int signal_number, siginfo_t *info, void *context)
{
    give_port_back_now();
    const struct sigaction &before = action_before[static_cast<size_t>(signal_number)];
    if (has_own_handler(before)) {
        if ((before.sa_flags & SA_SIGINFO) != 0)
            before.sa_sigaction(signal_number, info, context);
        else
            before.sa_handler(signal_number);
    }
    // The signal is blocked while this runs; with its default action back it
    // ends the process as soon as the handler returns, so a shell sees 128+n
    // and a core-dumping signal still dumps core. A fault that is not raised
    // again comes back when the faulting instruction runs once more. Nothing
    // here touches stdio.
    (void)std::signal(signal_number, SIG_DFL);
    (void)std::raise(signal_number);
}

template <typename Each> void for_each_ending_signal(Each each)
{
    for (int signal_number : ending_signals)
        each(signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        each(signal_number);
}

} // namespace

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

void restore_port_on_signals()
{
    struct sigaction action = {};
    action.sa_sigaction = give_port_back_and_end;
    action.sa_flags = SA_SIGINFO;
    // One restore at a time: another of these arriving meanwhile waits.
    (void)sigemptyset(&action.sa_mask);
    for_each_ending_signal(
        [&](int signal_number) { (void)sigaddset(&action.sa_mask, signal_number); });

    for_each_ending_signal([&](int signal_number) {
        // Ignored at the start means whoever started the program wants it
        // ignored: a shell's background job keeps running at the terminal's
        // Ctrl-C, nohup's at its hang-up, and with SIGPIPE ignored a write to
        // a vanished reader just fails.
        struct sigaction &before = action_before[static_cast<size_t>(signal_number)];
        if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN &&
            (before.sa_flags & SA_SIGINFO) == 0)
            return;
        (void)sigaction(signal_number, &action, nullptr);
    });
}
