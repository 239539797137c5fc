// Running the fault campaign: one case from its seed to its verdict, and
// many cases side by side, each in its own namespace.
//
//   campaign_options               the program, the seeds, how many at once
//   run_case(seed, options)        draw the case, set up its ports, run the
//                                  program against the devices, check it
//   run_campaign(options, report)  every seed, `jobs` at a time; each
//                                  failure goes to report as it comes;
//                                  the number that passed
//   reproduce_command(o, seed)     the command that runs that one case again
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct campaign_options {
    std::string program; // the zuvo-test to run
    std::string self;    // this runner, for the reproducing command
    bool program_given = false;
    std::uint64_t from = 1;
    std::uint64_t seeds = 1;
    unsigned jobs = 1;
    bool sanitized = false; // the program carries sanitizers: it may wait longer
    bool verbose = false;   // a line for every case, and its trace
};

struct case_report {
    std::uint64_t seed = 0;
    std::vector<std::string> failures; // empty: every promise held
    std::string details;               // the case, the trace, the streams
    double seconds = 0;
    // What the case came to, for the tally.
    int accepted = -1; // the candidate used, -1 none
    bool unplugged = false;
    int failed_reads = 0; // query passes that printed "Read ERR"
    double longest_wait = 0;
};

case_report run_case(std::uint64_t seed, const campaign_options &options);
std::uint64_t run_campaign(const campaign_options &options,
                           const std::function<void(const case_report &)> &report);
std::string reproduce_command(const campaign_options &options, std::uint64_t seed);
