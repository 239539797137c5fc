// A real serial port, held the way zuvo-test holds one (serial/hold/port_hold.h),
// so that no terminal program, second simulator or zuvo-test shares it: a
// flock, the lock file LCK..NAME in /run/lock holding our process id as
// "%10d\n", and exclusive mode. Its settings are kept and put back on every
// ending.
//
// In the order the simulator uses them:
//   hold_line(path)               open path and hold it; nothing of the port
//                                 is changed unless the hold is whole
//   set_up_line(line, settings)   keep the port's settings, discard what waits
//                                 in it, put settings on; "" or the problem
//   give_line_back(line)          the kept settings back, the hold given back
//                                 (exclusive mode lifted, the lock file
//                                 removed), closed
//   give_line_back_now()          the same for a signal handler, without the
//                                 close: async-signal-safe
#pragma once

#include <string>
#include <termios.h>

// Why a port could not be held, as the exit status tells it.
enum class line_hold_result { ok, unusable, held_by_another };

struct held_line {
    int fd = -1;
    std::string path;
    line_hold_result result = line_hold_result::unusable;
    std::string problem; // the one line that says why, unless held
};

held_line hold_line(const std::string &path);
std::string set_up_line(held_line &line, const struct termios &settings);
void give_line_back(held_line &line);
void give_line_back_now();
