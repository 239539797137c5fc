// The promises the program keeps against any device, checked on one case.
// Each check names the promise it holds the run to and says how it broke.
//
//   run_record                      what a case left behind: the program's
//                                   streams and status, the trace, the ports
//                                   and files afterwards
//   wait_limit(sanitized)           the longest single wait a case may show
//   longest_wait(trace)             the longest the program waited in a case
//   check_run(c, expected, record, limit)
//                                   every broken promise, one line each;
//                                   none when all held
#pragma once

#include "tests/faults/device_player.h"
#include "tests/faults/expected_run.h"
#include "tests/support/program_run.h"

#include <optional>
#include <string>
#include <vector>

struct run_record {
    program_result result;
    device_trace trace;
    after_run after;
    std::array<std::optional<struct termios>, candidate_paths.size()> former; // ptys only
};

double wait_limit(bool sanitized);

struct wait_seen {
    double seconds = 0;
    double from = 0; // steady-clock seconds
};
wait_seen longest_wait(const device_trace &trace);

std::vector<std::string> check_run(const fault_case &c, const expected_run &expected,
                                   const run_record &record, double limit);
