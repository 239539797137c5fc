// What the program must print and send, worked out from the case and the
// device's trace (what each port received and sent, and when), never from
// the program's own code.
//
//   read_probe(trace, port)              what the identification exchange on a
//                                        port gave the probe's two reads
//   timed_stream(trace, port, skip)      the bytes a port sent, with their times,
//                                        less the first skip
//   replay_passes(stream, requests, unplugged, ended)
//                                        each query pass: whether its read failed,
//                                        the byte it brought
//   passes_of(replay)                    each pass's reply or silence, as the
//                                        oracle's report takes them
//   expect_run(c, trace)                 both streams, the exit status, the port used
//   seconds_text(seconds)                "1.234 s", for messages
//
// The lines themselves are the shared oracle's (tests/support/oracle.h).
//
// The reads' timing: a read gathers what arrives, in however many bursts,
// until it has its count or read_time_out has passed since it began; it never
// takes more than its count. The device's bursts lie far from that boundary;
// when the harness itself fell behind and one did not, the expectation says
// it cannot tell.
#pragma once

#include "tests/faults/device_trace.h"
#include "tests/faults/fault_case.h"
#include "tests/support/oracle.h"

#include <array>
#include <limits>
#include <string>
#include <vector>

// A process that holds only its standard three gets this from its next open.
inline constexpr int first_free_descriptor = 3;

struct probe_reads {
    bool requested = false; // the port received the identification request
    double requested_at = 0;
    bool answered = false;    // the first read brought a byte
    unsigned char first = 0;  // what it brought; a zero byte when nothing came
    double answered_at = 0;   // when that byte was sent
    std::string version;      // what the version read gathered, up to five bytes
    bool accepted = false;    // the version begins with the prefix
    std::string undetermined; // why the reads' outcome cannot be told, if it cannot
    size_t consumed() const
    {
        return answered ? 1 + version.size() : 0;
    }
};

struct timed_byte {
    double at;
    unsigned char byte;
};

struct pass_print {
    bool read_failed = false;
    bool timed_out = false;   // failed by waiting out the time-out, not by a hang-up
    bool request_seen = true; // the device received this pass's request
    unsigned char byte = 0;   // what its read brought; nothing when it failed
};

struct replayed_passes {
    std::vector<pass_print> passes; // query_count of them
    std::string undetermined;
};

struct expected_run {
    int accepted = -1; // candidate index, -1 when none identified itself
    std::array<bool, candidate_paths.size()> tried{};
    std::array<probe_reads, candidate_paths.size()> probes;
    std::vector<double> requests; // when each query request reached the port used
    double unplugged = std::numeric_limits<double>::infinity(); // when that port hung up
    replayed_passes replay;
    std::string out;
    std::string err;
    int status = 0;
    std::string undetermined;
};

probe_reads read_probe(const device_trace &trace, int port);
std::vector<timed_byte> timed_stream(const device_trace &trace, int port, size_t skip);
replayed_passes replay_passes(const std::vector<timed_byte> &stream,
                              const std::vector<double> &requests,
                              double unplugged = std::numeric_limits<double>::infinity(),
                              double ended = std::numeric_limits<double>::infinity());
printed::pass_replies passes_of(const replayed_passes &replay);
expected_run expect_run(const fault_case &c, const device_trace &trace);

// "1.234 s", for messages.
std::string seconds_text(double seconds);
