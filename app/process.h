// What the process arranges before it opens any port, so that the way it is
// started (into a log file, through a pipe, with a stream closed, from a
// terminal that may send a signal) changes nothing of what the device sees.
//
// In the order main calls them:
//   keep_standard_streams_open()   closed descriptors 0 to 2 opened on /dev/null
//   print_line_by_line()           standard output line-buffered whatever it is
//   restore_port_on_signals()      SIGHUP, SIGINT, SIGQUIT, SIGPIPE and SIGTERM
//                                  give a set-up port back, then end the process
//                                  by the same signal; ignored ones stay ignored
#pragma once

void keep_standard_streams_open();
void print_line_by_line();
void restore_port_on_signals();
