#include "app/process.h"

#include "serial/link.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// The ways a person or a pipeline ends a console program.
constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};

void give_port_back_and_end(int signal_number)
{
    restore_if_set_up();
    // The signal is blocked while this runs; with its default action back it
    // ends the process as soon as the handler returns, so a shell sees 128+n
    // and SIGQUIT still dumps core. Nothing here touches stdio.
    (void)std::signal(signal_number, SIG_DFL);
    (void)std::raise(signal_number);
}

} // namespace

void keep_standard_streams_open()
{
    // A closed standard stream would be the lowest free descriptor, so the
    // first port opened would take it, and the messages meant for that stream
    // would go to the device. Going up from 0, every lower stream is open by
    // the time a closed one is met, so the open takes exactly its number.
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream)
        if (fcntl(stream, F_GETFD) == -1)
            (void)open("/dev/null", O_RDWR);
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
    action.sa_handler = give_port_back_and_end;
    // One restore at a time: another of these arriving meanwhile waits.
    (void)sigemptyset(&action.sa_mask);
    for (int signal_number : ending_signals)
        (void)sigaddset(&action.sa_mask, signal_number);

    for (int signal_number : ending_signals) {
        // Ignored at the start means whoever started the program wants it
        // ignored: a shell's background job keeps running at the terminal's
        // Ctrl-C, nohup's at its hang-up, and with SIGPIPE ignored a write to
        // a vanished reader just fails.
        struct sigaction inherited = {};
        if (sigaction(signal_number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        (void)sigaction(signal_number, &action, nullptr);
    }
}
