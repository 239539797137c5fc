// What the process arranges before it opens any port, so that the way it is
// started (into a log file, through a pipe, with a stream closed, from a
// terminal that may send a signal) changes nothing of what the device sees.
//
// In the order main calls them:
//   keep_standard_streams_open()   closed descriptors 0 to 2 opened on /dev/null,
//                                  or held by a memory file where it is missing;
//                                  false, after one line on a stream that works,
//                                  when neither can be had: then no port may be
//                                  opened, and main ends with exit_streams_unheld
//   print_line_by_line()           standard output line-buffered whatever it is
//
// main then has every signal that would end the process give a claimed port
// back first (serial/hold/ending_signals.h).
#pragma once

inline constexpr int exit_streams_unheld = 1;

bool keep_standard_streams_open();
void print_line_by_line();
