// The loop that serves one run after another on a port: a pseudo-terminal's
// master or a real serial port, the same.
//
//   serve_zuvo(port, options, stop)   answer every request until stop is
//                                     readable or the device hangs up; the
//                                     exit status
//
// What each request is answered with is sim/answer.h's rule.
#pragma once

#include "sim/exclusive_mode.h"
#include "sim/exit_status.h"
#include "sim/line_marks.h"
#include "sim/options.h"

#include <string>
#include <termios.h>

struct sim_port {
    int fd = -1;             // the device's side; closed by a hang-up
    std::string path;        // where a program finds the port
    struct termios settings; // the line settings as last seen
    // A real serial port: what is read comes marked, and a hang-up is the
    // adapter's, not the simulator's own.
    bool real_line = false;
    bool hung_up = false;
    line_tally tally;
    // A pseudo-terminal's alone: its slave, held so that the pty never hangs
    // up when a program closes it, and the watch on the slave's closes, which
    // wakes the look for an exclusive mode nobody holds.
    struct pty_side {
        int slave = -1;
        slave_closes closes;
    } pty;
};

int serve_zuvo(sim_port &port, const sim_options &options, int stop);
