// zuvo-sim: play the ZUVO device on a pseudo-terminal, so that the test
// program can be run without the hardware, or on a real serial port, so that
// a station can be checked without it. See zuvo-sim(1).
#include "sim/options.h"
#include "sim/path_link.h"
#include "sim/problem.h"
#include "sim/pty_port.h"
#include "sim/signals.h"
#include "sim/station.h"
#include "sim/trace.h"

#include <cstdio>
#include <span>

int main(int argc, char **argv)
{
    sim_options options;
    std::span<const char *const> args(argv + 1, static_cast<size_t>(argc - 1));
    std::string problem = parse_options(args, options);
    if (!problem.empty())
        return complain(problem, exit_usage);
    if (options.help) {
        std::fputs(help_text().c_str(), stdout);
        return exit_stopped;
    }

    int stop = catch_stop_signals();
    if (stop < 0)
        return complain("cannot catch the stop signals", exit_failed);
    start_trace(options.trace || options.trace_words, options.trace_words);
    if (!options.port.empty())
        return play_on_port(options, stop);

    sim_port port;
    problem = open_port(port);
    if (problem.empty())
        problem = start_settings(port, options);
    if (problem.empty()) {
        trace_settings(port.settings);
        problem = put_stale(port, options.stale);
    }
    if (problem.empty() && !options.link.empty())
        problem = make_link(options.link, port);
    if (!problem.empty()) {
        close_port(port);
        return complain(problem, exit_failed);
    }

    // The one line on standard output: whoever started the simulator reads
    // it to know the port is ready.
    std::printf("%s\n", port.path.c_str());
    std::fflush(stdout);

    int status = serve_zuvo(port, options, stop);
    if (!options.link.empty())
        remove_link(options.link, port);
    close_port(port);
    return status;
}
