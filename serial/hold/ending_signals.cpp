#include "serial/hold/ending_signals.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <unistd.h>

namespace
{

// Every signal whose default action ends the process and that a process can
// catch, the real-time ones aside (their numbers are known only at run time).
// The stop signals and those ignored by default are not here: a run that is
// stopped and continued goes on as before.
constexpr int ending_signals[] = {
    // a person at the terminal, or the terminal gone
    SIGHUP, SIGINT, SIGQUIT,
    // a pipeline whose reader went away
    SIGPIPE,
    // a supervisor, a timer or another program
    SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT,
    // limits: CPU time, and a log file that reached its size limit
    SIGXCPU, SIGXFSZ,
    // something went wrong in the program itself
    SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

void (*give_back_first)() = nullptr;

// What each signal did before: a sanitizer's handler, for the faults it
// reports, still runs after the port is given back.
std::array<struct sigaction, NSIG> action_before = {};

bool has_own_handler(const struct sigaction &action)
{
    if ((action.sa_flags & SA_SIGINFO) != 0)
        return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// A fault the kernel reports, or a signal the program raised itself (as
// abort does), is the sanitizer's to report. One sent by another process is
// no fault of the program's, and the report would be false.
bool brought_on_itself(const siginfo_t *info)
{
    return info->si_code > 0 || info->si_pid == getpid();
}

void give_back_and_end(int number, siginfo_t *info, void *context)
{
    give_back_first();
    const struct sigaction &before = action_before[static_cast<size_t>(number)];
    if (has_own_handler(before) && brought_on_itself(info)) {
        if ((before.sa_flags & SA_SIGINFO) != 0)
            before.sa_sigaction(number, info, context);
        else
            before.sa_handler(number);
    }
    // The signal is blocked while this runs; with its default action back it
    // ends the process as soon as the handler returns. A fault that is not
    // raised again comes back when the faulting instruction runs once more.
    // Nothing here touches stdio.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    (void)sigemptyset(&fallback.sa_mask);
    (void)sigaction(number, &fallback, nullptr);
    (void)raise(number);
}

template <typename Each> void for_each_ending_signal(Each each)
{
    for (int number : ending_signals)
        each(number);
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
        each(number);
}

} // namespace

bool catch_ending_signals(void (*give_back)(), std::span<const int> left_alone)
{
    give_back_first = give_back;
    struct sigaction action = {};
    action.sa_sigaction = give_back_and_end;
    action.sa_flags = SA_SIGINFO;
    // One give-back at a time: another of these arriving meanwhile waits.
    (void)sigemptyset(&action.sa_mask);
    for_each_ending_signal([&](int number) { (void)sigaddset(&action.sa_mask, number); });

    bool caught = true;
    for_each_ending_signal([&](int number) {
        if (std::find(left_alone.begin(), left_alone.end(), number) != left_alone.end())
            return;
        // Ignored at the start means whoever started the program wants it
        // ignored: a shell's background job keeps running at the terminal's
        // Ctrl-C, nohup's at its hang-up, and with SIGPIPE ignored a write to
        // a vanished reader just fails.
        struct sigaction &before = action_before[static_cast<size_t>(number)];
        if (sigaction(number, nullptr, &before) != 0)
            caught = false;
        else if (before.sa_handler == SIG_IGN && (before.sa_flags & SA_SIGINFO) == 0)
            return;
        if (sigaction(number, &action, nullptr) != 0)
            caught = false;
    });
    return caught;
}
