// One case of the fault campaign: what stands at each of the four device
// paths and how the device behind each one behaves, drawn from a seed.
//
//   draw_case(seed)        the same seed gives the same case, on any machine
//   describe_case(c)       a few lines on the case, for a person reading a failure
//   c_escaped(bytes)       bytes as C escapes, for messages
//
// Timing is part of a case: a reply's bursts are at least burst_gap_min apart
// and all of them land long before the program's 3.0 s time-out, so what each
// of the program's reads takes is decided by the case, not by a race.
#pragma once

#include "device/protocol.h"

#include <array>
#include <cstdint>
#include <string>
#include <termios.h>
#include <vector>

enum class candidate_kind {
    absent,       // nothing at the path
    regular_file, // a file that is no terminal; must stay as it was
    silent_pty,   // a port with nothing behind it
    simulated,    // a port with a simulated device
};

// Bytes the device writes at once, some time after the request that set it off.
struct burst {
    double after = 0; // seconds after the request
    std::string bytes;
};

// The device's answer to one query request.
struct query_answer {
    std::string bytes; // usually one byte; none is a missing reply, two an extra one
    double after = 0;  // seconds after the request
};

struct simulated_device {
    std::vector<burst> identify_reply; // empty: no answer at all
    std::array<query_answer, query_count> answers;
    int hang_up_at = -1; // the pass at whose request the device is unplugged; -1 never
};

struct candidate {
    candidate_kind kind = candidate_kind::absent;
    std::string file_content;       // regular_file
    std::string stale;              // ptys: waiting in the port's input before the run
    simulated_device device;        // simulated
    struct termios former_settings; // ptys: put on before the run, distinct per port
};

struct fault_case {
    std::uint64_t seed = 0;
    std::array<candidate, candidate_paths.size()> candidates;
};

inline constexpr double burst_gap_min = 0.3;
inline constexpr double burst_gap_max = 0.6;

fault_case draw_case(std::uint64_t seed);
std::string describe_case(const fault_case &c);
std::string c_escaped(const std::string &bytes);
