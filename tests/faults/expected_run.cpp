#include "tests/faults/expected_run.h"

#include <algorithm>
#include <cstdio>

namespace
{

// Bytes that arrive this close to a read's time-out could have gone either way.
constexpr double timeout_margin = 0.25;

std::vector<const trace_event *> sent_on(const device_trace &trace, int port)
{
    std::vector<const trace_event *> sent;
    for (const trace_event &event : trace.events)
        if (event.port == port && event.kind == event_kind::sent && !event.bytes.empty())
            sent.push_back(&event);
    return sent;
}

// The program's next request after a moment: no read it made before can
// have taken a byte sent after it.
double next_request_after(const device_trace &trace, double at)
{
    for (const trace_event &event : trace.events)
        if (event.kind == event_kind::received && event.at > at)
            return event.at;
    return std::numeric_limits<double>::infinity();
}

// A byte sent near a read's time-out may or may not have been taken by it,
// unless the program had made its next request before.
std::string check_clear_of(double at, double deadline, double next_request)
{
    if (at > deadline - timeout_margin && at < deadline + timeout_margin && at < next_request)
        return "a burst " + seconds_text(at - (deadline - read_time_out)) +
               " into a read, too near its time-out";
    return "";
}

} // namespace

printed::pass_replies passes_of(const replayed_passes &replay)
{
    printed::pass_replies passes;
    for (const pass_print &pass : replay.passes) {
        if (pass.read_failed)
            passes.emplace_back();
        else
            passes.emplace_back(static_cast<char>(pass.byte));
    }
    return passes;
}

std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

probe_reads read_probe(const device_trace &trace, int port)
{
    probe_reads probe;
    for (const trace_event &event : trace.events) {
        if (event.port == port && event.kind == event_kind::received &&
            event.bytes.find(static_cast<char>(identify_request)) != std::string::npos) {
            probe.requested = true;
            probe.requested_at = event.at;
            break;
        }
    }
    if (!probe.requested)
        return probe;

    std::vector<const trace_event *> sent = sent_on(trace, port);
    // The first read takes the first byte of the first burst.
    double deadline = probe.requested_at + read_time_out;
    double next = next_request_after(trace, probe.requested_at);
    if (!sent.empty())
        probe.undetermined = check_clear_of(sent[0]->at, deadline, next);
    // A byte the device sent after it had the program's next request came
    // after this read had ended, however early the harness saw the request.
    if (sent.empty() || sent[0]->at >= std::min(deadline, next))
        return probe;
    probe.answered = true;
    probe.first = static_cast<unsigned char>(sent[0]->bytes[0]);
    probe.answered_at = sent[0]->at;
    if (probe.first != identify_answer)
        return probe;

    // The version read gathers what comes behind that byte, in however many
    // bursts, until it has its count or its time-out has passed; it starts
    // as the first read ends, when that byte came.
    deadline = sent[0]->at + read_time_out;
    next = next_request_after(trace, sent[0]->at);
    const size_t wanted = version_length;
    probe.version = sent[0]->bytes.substr(1, wanted);
    for (size_t i = 1; i < sent.size() && probe.version.size() < wanted; ++i) {
        if (probe.undetermined.empty())
            probe.undetermined = check_clear_of(sent[i]->at, deadline, next);
        if (sent[i]->at >= std::min(deadline, next))
            break;
        probe.version += sent[i]->bytes.substr(0, wanted - probe.version.size());
    }
    probe.accepted = probe.version.size() >= static_cast<size_t>(version_prefix_length) &&
                     probe.version.compare(0, version_prefix_length, version_prefix) == 0;
    return probe;
}

std::vector<timed_byte> timed_stream(const device_trace &trace, int port, size_t skip)
{
    std::vector<timed_byte> stream;
    for (const trace_event *event : sent_on(trace, port))
        for (char byte : event->bytes)
            stream.push_back({event->at, static_cast<unsigned char>(byte)});
    stream.erase(stream.begin(), stream.begin() + static_cast<long>(std::min(skip, stream.size())));
    return stream;
}

replayed_passes replay_passes(const std::vector<timed_byte> &stream,
                              const std::vector<double> &requests, double unplugged, double ended)
{
    // A pass's read brings the oldest byte not yet read if one has arrived by
    // its time-out; otherwise it fails, and what the pass prints then is the
    // oracle's rule.
    //
    // The last requests may never reach the device: the restore at the end
    // discards what the port has not sent yet. Only passes that found a byte
    // waiting, and so did not wait for the device, go by that fast.
    replayed_passes replay;
    size_t taken = 0;
    for (size_t pass = 0; pass < static_cast<size_t>(query_count); ++pass) {
        pass_print print;
        print.read_failed = true;
        if (pass < requests.size()) {
            double timeout = requests[pass] + read_time_out;
            double deadline = std::min(timeout, unplugged);
            double next = pass + 1 < requests.size() ? requests[pass + 1]
                                                     : std::numeric_limits<double>::infinity();
            if (taken < stream.size() && deadline == timeout && replay.undetermined.empty()) {
                std::string why = check_clear_of(stream[taken].at, timeout, next);
                if (!why.empty())
                    replay.undetermined = "pass " + std::to_string(pass) + ": " + why;
            }
            // Nor can a read take a byte sent after the next request: the
            // program made that request once the read had ended.
            if (taken < stream.size() && stream[taken].at < std::min(deadline, next)) {
                print.byte = stream[taken++].byte;
                print.read_failed = false;
            } else {
                print.timed_out = timeout <= unplugged;
            }
        } else {
            print.request_seen = false;
            if (unplugged == std::numeric_limits<double>::infinity() && taken < stream.size() &&
                stream[taken].at < ended) {
                print.byte = stream[taken++].byte;
                print.read_failed = false;
            }
        }
        replay.passes.push_back(print);
    }
    return replay;
}

expected_run expect_run(const fault_case &c, const device_trace &trace)
{
    expected_run run;
    const std::string read_failed = printed::read_err(first_free_descriptor);
    for (size_t index = 0; index < c.candidates.size() && run.accepted < 0; ++index) {
        run.tried[index] = true;
        std::string path = candidate_paths[index];
        candidate_kind kind = c.candidates[index].kind;
        if (kind == candidate_kind::absent || kind == candidate_kind::regular_file) {
            run.err += printed::error_opening(path);
            continue;
        }
        run.out += printed::opened(path);
        probe_reads &probe = run.probes[index] = read_probe(trace, static_cast<int>(index));
        if (!probe.undetermined.empty() && run.undetermined.empty())
            run.undetermined = path + ": " + probe.undetermined;
        if (!probe.answered)
            run.out += read_failed;
        if (probe.first != identify_answer) {
            run.err += printed::response(static_cast<char>(probe.first));
            continue;
        }
        if (probe.version.size() < static_cast<size_t>(version_length))
            run.out += read_failed;
        if (!probe.accepted)
            continue;
        // Printed as text: it ends at its first zero byte.
        run.err += printed::found(probe.version.substr(0, probe.version.find('\0')));
        run.accepted = static_cast<int>(index);
    }
    if (run.accepted < 0) {
        run.err += printed::open_failed;
        run.status = 1;
        return run;
    }

    for (const trace_event &event : trace.events) {
        if (event.port != run.accepted)
            continue;
        if (event.kind == event_kind::unplugged)
            run.unplugged = std::min(run.unplugged, event.at);
        if (event.kind == event_kind::received)
            for (char byte : event.bytes)
                if (static_cast<unsigned char>(byte) == query_request)
                    run.requests.push_back(event.at);
    }
    std::vector<timed_byte> stream =
        timed_stream(trace, run.accepted, run.probes[static_cast<size_t>(run.accepted)].consumed());
    run.replay = replay_passes(stream, run.requests, run.unplugged, trace.exited);
    if (!run.replay.undetermined.empty() && run.undetermined.empty())
        run.undetermined = run.replay.undetermined;
    run.out += printed::report(first_free_descriptor, passes_of(run.replay));
    run.status = 0;
    return run;
}
