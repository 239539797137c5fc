// The simulated device: its pseudo-terminal and the loop that serves one run
// after another.
//
// In the order the simulator uses them:
//   open_port(port)                      open a pty pair, echo off, note the
//                                        settings; "" or what went wrong
//   start_settings(port, options)        the speed and echo the port starts
//                                        with, as the options ask; "" or what
//                                        went wrong
//   put_stale(port, bytes)               leave bytes waiting in the port
//                                        before any program opens it
//   make_link(path, port)                symlink path to the slave, never
//                                        under /dev; "" or what went wrong
//   in_device_folder(path)               whether path would land under /dev
//   serve_zuvo(port, options, stop)      answer every request until stop is
//                                        readable or the device hangs up;
//                                        the exit status
//   remove_link(path, port)              remove the link if it is still ours
//   close_port(port)                     close what is still open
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
    int master = -1; // the device's side; closed by a hang-up
    int slave = -1;  // held so the pty never hangs up when a program closes it
    std::string slave_path;
    struct termios settings; // the line settings as last seen
    // A real serial port (master is then the port): what is read comes
    // marked, and a hang-up is the adapter's, not the simulator's own.
    bool real_line = false;
    bool hung_up = false;
    line_tally tally;
    // Who else has the slave open, to know an exclusive mode nobody holds.
    slave_opens opens;
};

std::string open_port(sim_port &port);
std::string start_settings(sim_port &port, const sim_options &options);
std::string put_stale(sim_port &port, const std::string &bytes);
std::string make_link(const std::string &path, const sim_port &port);
bool in_device_folder(const std::string &path);
int serve_zuvo(sim_port &port, const sim_options &options, int stop);
void remove_link(const std::string &path, const sim_port &port);
void close_port(sim_port &port);
