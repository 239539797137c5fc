// zuvo-sim on a real serial port: the device played on a line that joins a
// second adapter to a station's by a null-modem cable.
//
//   working_line_settings()       38400 8E1 raw, with every damaged byte and
//                                 break marked in what is read
//   read_line_counts(fd)          the errors the port's driver has counted
//                                 so far, where it counts them
//   play_on_port(options, stop)   claim the port, set it up, print its path,
//                                 answer until stop or a hang-up, give it
//                                 back, print the report; the exit status
#pragma once

#include "sim/options.h"
#include "sim/station_report.h"

#include <termios.h>

struct termios working_line_settings();
line_counts read_line_counts(int fd);
int play_on_port(const sim_options &options, int stop);
