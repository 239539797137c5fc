#include "sim/station.h"

#include "device/protocol.h"
#include "serial/hold/ending_signals.h"
#include "sim/line_hold.h"
#include "sim/problem.h"
#include "sim/serve.h"
#include "sim/signals.h"
#include "sim/trace.h"

#include <cstdio>
#include <cstring>
#include <linux/serial.h>
#include <sys/ioctl.h>

namespace
{

// The errors counted from the start of the run to its end.
line_counts counted_between(const line_counts &before, const line_counts &after)
{
    if (!before.known || !after.known)
        return {};
    return {.known = true,
            .parity = after.parity - before.parity,
            .framing = after.framing - before.framing,
            .breaks = after.breaks - before.breaks,
            .overruns = after.overruns - before.overruns};
}

} // namespace

struct termios working_line_settings()
{
    struct termios t;
    std::memset(&t, 0, sizeof t);
    // Local: the far end's modem lines are the station's business, and a
    // port that waited for a carrier would never see its first byte.
    t.c_cflag = line_frame | CREAD | CLOCAL;
    // Parity checked, and every damaged byte and break marked rather than
    // read as a plain zero, so each can be counted.
    t.c_iflag = INPCK | PARMRK;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    (void)cfsetspeed(&t, line_speed);
    return t;
}

line_counts read_line_counts(int fd)
{
    struct serial_icounter_struct counts;
    std::memset(&counts, 0, sizeof counts);
    if (ioctl(fd, TIOCGICOUNT, &counts) != 0)
        return {};
    return {.known = true,
            .parity = counts.parity,
            .framing = counts.frame,
            .breaks = counts.brk,
            .overruns = counts.overrun + counts.buf_overrun};
}

int play_on_port(const sim_options &options, int stop)
{
    // Before the hold, so that no ending from the hold on leaves the port
    // held or changed. The stop keeps its four: three end the run through
    // the loop, which gives the port back itself, and SIGPIPE stays ignored.
    if (!catch_ending_signals(give_line_back_now, stop_takes))
        return complain("cannot catch the ending signals", exit_port_unusable);
    held_line line = hold_line(options.port);
    if (line.result != line_hold_result::ok)
        return complain(line.problem, line.result == line_hold_result::held_by_another
                                          ? exit_port_held
                                          : exit_port_unusable);
    std::string problem = set_up_line(line, working_line_settings());
    if (!problem.empty()) {
        give_line_back(line);
        return complain(problem, exit_port_unusable);
    }

    sim_port port;
    port.fd = line.fd;
    port.path = line.path;
    port.real_line = true;
    // Read back: a driver may keep less than it was given, and the report
    // names what the line really had. Should the read fail, what was put on
    // is the best word there is.
    port.settings = working_line_settings();
    (void)tcgetattr(line.fd, &port.settings);
    trace_settings(port.settings);
    line_counts before = read_line_counts(line.fd);

    std::printf("%s\n", port.path.c_str());
    std::fflush(stdout);

    (void)serve_zuvo(port, options, stop);
    line_counts during = counted_between(before, read_line_counts(line.fd));
    give_line_back(line);

    station_verdict verdict = judge_station(port.tally, during, port.hung_up, port.settings);
    std::fputs(verdict.report.c_str(), stdout);
    std::fflush(stdout);
    return verdict.status;
}
