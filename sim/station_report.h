// What zuvo-sim saw on a real line, judged: the report it prints at the end
// and the exit status a script judges a station by.
//
//   line_counts                       the errors the port's driver counted
//   judge_station(tally, counts, hung_up, line)
//                                     the report's lines and the status
#pragma once

#include "sim/exit_status.h"
#include "sim/line_marks.h"

#include <string>
#include <termios.h>

// Drivers of real UARTs count each kind of error apart; a pseudo-terminal
// counts none, and then only the marks tell.
struct line_counts {
    bool known = false;
    int parity = 0;
    int framing = 0;
    int breaks = 0;
    int overruns = 0;
};

struct station_verdict {
    std::string report; // whole lines, each ending in a newline
    int status = exit_clean_run;
};

station_verdict judge_station(const line_tally &tally, const line_counts &counts, bool hung_up,
                              const struct termios &line);
