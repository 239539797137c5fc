// Working out what the program must print, on hand-made device traces.
#include "tests/faults/expected_run.h"

#include <gtest/gtest.h>

namespace
{

using namespace std::string_literals;

using requests::identification;

// A trace written the way the device side records one.
struct trace_maker {
    device_trace trace;

    trace_maker &got(double at, int port, const std::string &bytes)
    {
        trace.events.push_back({at, port, event_kind::received, bytes});
        return *this;
    }
    trace_maker &sent(double at, int port, const std::string &bytes)
    {
        trace.events.push_back({at, port, event_kind::sent, bytes});
        return *this;
    }
    trace_maker &unplug(double at, int port)
    {
        trace.events.push_back({at, port, event_kind::unplugged, ""});
        return *this;
    }
};

// The query phase as a device and a program would play it out: answers[p]
// is the device's reply to pass p; a pass with nothing to read waits out the
// time-out before the next request.
struct played_queries {
    std::vector<timed_byte> stream;
    std::vector<double> requests;
};

played_queries play_queries(const std::vector<std::string> &answers,
                            const std::string &waiting = "")
{
    played_queries played;
    double now = 10;
    for (char byte : waiting)
        played.stream.push_back({now - 1, static_cast<unsigned char>(byte)});
    size_t read = 0;
    for (const std::string &answer : answers) {
        played.requests.push_back(now);
        for (char byte : answer)
            played.stream.push_back({now + 0.0005, static_cast<unsigned char>(byte)});
        now += read < played.stream.size() ? 0.001 : read_time_out + 0.001;
        read = std::min(read + 1, played.stream.size());
    }
    return played;
}

std::vector<std::string> one_letter_each(size_t passes)
{
    std::vector<std::string> answers;
    for (size_t pass = 0; pass < passes; ++pass)
        answers.push_back(std::string(1, static_cast<char>('a' + pass % 26)));
    return answers;
}

// What the probe's two reads take from what one port sent after the
// identification request, and so what the program prints about the port.
struct probe_case {
    const char *name;
    // What the probe's reads must give.
    bool answered;
    unsigned char first;
    std::string version;
    bool accepted;
    size_t consumed;
    // What the port received and sent.
    int port;
    double requested_at; // negative: never requested
    std::vector<std::pair<double, std::string>> sent;
};

// clang-format off
const probe_case probe_cases[] = {
    {"a reply sent at once gives the version read five of its bytes", true, 'D', "zu123", true, 6,
     2, 1.0, {{1.001, "Dzu1234567"}}},
    // The version read gathers the bursts that come within its time-out.
    {"identification byte alone, then the text", true, 'D', "zu123", true, 6,
     1, 0.5, {{0.501, "D"}, {0.901, "zu"}, {1.301, "123"}}},
    {"part of the text behind the byte", true, 'D', "zu123", true, 6,
     1, 0.5, {{0.501, "Dzu"}, {0.901, "123"}}},
    {"the text split after its first byte", true, 'D', "zu123", true, 6,
     1, 0.5, {{0.501, "Dz"}, {0.901, "u123"}}},
    {"the text a byte at a time", true, 'D', "zu123", true, 6,
     1, 0.5, {{0.501, "D"}, {0.8, "z"}, {1.1, "u"}, {1.4, "1"}, {1.7, "2"}, {2.0, "3"}, {2.3, "4"}}},
    {"text that stops short is what came within the time-out", true, 'D', "zu", true, 3,
     1, 0.5, {{0.501, "D"}, {0.901, "zu"}, {3.9, "123"}}},
    {"one prefix byte, the rest too late", true, 'D', "z", false, 2,
     1, 0.5, {{0.501, "Dz"}, {3.9, "u123"}}},
    {"the text in one more burst than needed", true, 'D', "zu123", true, 6,
     1, 0.5, {{0.501, "D"}, {0.901, "zu123456"}}},
    {"the prefix in the wrong order", true, 'D', "uz123", false, 6,
     1, 0.5, {{0.501, "D"}, {0.901, "uz123"}}},
    {"a silent port shows a zero byte", false, 0, "", false, 0,
     0, 0.2, {}},
    {"an answer after the time-out is no answer", false, 0, "", false, 0,
     0, 0.2, {{3.7, "Dzu123"}}},
    {"version text after its time-out is none", true, 'D', "", false, 1,
     0, 0.2, {{0.3, "D"}, {3.8, "zu123"}}},
    {"a wrong first byte is all the probe reads", true, 'd', "", false, 1,
     3, 0.2, {{0.201, "dzu123"}}},
    {"bytes with no request before them are no answer", false, 0, "", false, 0,
     0, -1, {{0.3, "Dzu123"}}},
};
// clang-format on

TEST(probe_reads, take_what_came_within_each_reads_time_out)
{
    for (const probe_case &c : probe_cases) {
        trace_maker t;
        if (c.requested_at >= 0)
            t.got(c.requested_at, c.port, identification);
        for (const auto &[at, bytes] : c.sent)
            t.sent(at, c.port, bytes);
        probe_reads probe = read_probe(t.trace, c.port);
        EXPECT_EQ(probe.requested, c.requested_at >= 0) << c.name;
        EXPECT_EQ(probe.answered, c.answered) << c.name;
        EXPECT_EQ(probe.first, c.first) << c.name;
        EXPECT_EQ(probe.version, c.version) << c.name;
        EXPECT_EQ(probe.accepted, c.accepted) << c.name;
        EXPECT_EQ(probe.consumed(), c.consumed) << c.name;
        EXPECT_EQ(probe.undetermined, "") << c.name;
    }
}

TEST(probe_reads, bursts_the_harness_sent_too_close_cannot_be_judged)
{
    trace_maker near_time_out;
    near_time_out.got(0.2, 0, identification).sent(3.1, 0, "Dzu123");
    EXPECT_NE(read_probe(near_time_out.trace, 0).undetermined, "");

    trace_maker text_near_time_out;
    text_near_time_out.got(0.2, 0, identification).sent(0.3, 0, "D").sent(3.28, 0, "zu123");
    EXPECT_NE(read_probe(text_near_time_out.trace, 0).undetermined, "");

    // Gathered, bursts that run together are no doubt at all.
    trace_maker run_together;
    run_together.got(0.2, 0, identification).sent(0.3, 0, "Dz").sent(0.31, 0, "u123");
    EXPECT_EQ(read_probe(run_together.trace, 0).undetermined, "");
    EXPECT_EQ(read_probe(run_together.trace, 0).version, "zu123");
}

TEST(timed_stream, skips_what_the_probe_consumed)
{
    trace_maker t;
    t.got(0.2, 1, identification).sent(0.3, 1, "D").sent(0.7, 1, "zu1").sent(0.9, 1, "2345");
    t.got(1.0, 1, "A").sent(1.0005, 1, "x");
    std::vector<timed_byte> stream = timed_stream(t.trace, 1, read_probe(t.trace, 1).consumed());
    std::string bytes;
    for (const timed_byte &b : stream)
        bytes += static_cast<char>(b.byte);
    EXPECT_EQ(bytes, "45x") << "in the order the device wrote them";
}

// The first passes as the oracle prints them, short: "!" for a "Read ERR"
// line, then the byte of the pass's res line.
std::string shown_passes(const replayed_passes &replay, size_t passes)
{
    printed::pass_replies first = passes_of(replay);
    first.resize(passes);
    const std::string lines = printed::report(first_free_descriptor, first);
    const std::string failed = printed::read_err(first_free_descriptor);
    std::string text;
    for (size_t at = 0; at < lines.size();) {
        if (lines.compare(at, failed.size(), failed) == 0) {
            text += "!";
            at += failed.size();
            continue;
        }
        at += printed::res_prefix.size();
        text += lines[at];
        at += 2;
    }
    return text;
}

TEST(replayed_passes, a_failed_read_repeats_the_previous_byte_and_a_zero_byte_first)
{
    std::vector<std::string> answers = one_letter_each(query_count);
    answers[0].clear();
    answers[5].clear();
    played_queries played = play_queries(answers);
    replayed_passes replay = replay_passes(played.stream, played.requests);
    ASSERT_EQ(replay.passes.size(), static_cast<size_t>(query_count));
    EXPECT_EQ(shown_passes(replay, 8), "!\0bcde!egh"s);
    EXPECT_TRUE(replay.passes[0].timed_out);
    EXPECT_TRUE(replay.passes[5].timed_out);
    EXPECT_EQ(replay.undetermined, "");
}

TEST(replayed_passes, an_extra_byte_shifts_later_replies_until_a_missing_one)
{
    std::vector<std::string> answers = one_letter_each(query_count);
    answers[2] = "cX";
    answers[6].clear(); // made up for by the byte waiting: no time-out
    played_queries played = play_queries(answers);
    replayed_passes replay = replay_passes(played.stream, played.requests);
    EXPECT_EQ(shown_passes(replay, 9), "abcXdefhi");
}

TEST(replayed_passes, identification_bytes_left_waiting_come_first)
{
    played_queries played = play_queries(one_letter_each(query_count), "45");
    replayed_passes replay = replay_passes(played.stream, played.requests);
    EXPECT_EQ(shown_passes(replay, 4), "45ab");
    EXPECT_EQ(replay.passes[query_count - 1].byte, 'a' + (query_count - 3) % 26);
}

TEST(replayed_passes, after_a_hang_up_every_pass_fails_at_once)
{
    played_queries played = play_queries(one_letter_each(10));
    played.stream.pop_back(); // the device took pass 9's request and was unplugged
    double unplugged = played.requests.back() + 0.2;
    replayed_passes replay = replay_passes(played.stream, played.requests, unplugged);
    EXPECT_EQ(shown_passes(replay, 11), "abcdefghi!i!i");
    EXPECT_FALSE(replay.passes[9].timed_out);
    EXPECT_TRUE(replay.passes[query_count - 1].read_failed);
    EXPECT_TRUE(shown_passes(replay, query_count).ends_with("!i")) << "the last pass";
}

TEST(replayed_passes, passes_whose_requests_the_restore_discarded_still_read_what_waited)
{
    // Three bytes too many: the last three passes read them at once, and
    // their requests may never leave the port before it is restored.
    std::vector<std::string> answers = one_letter_each(query_count);
    answers[0] = "aXYZ";
    played_queries played = play_queries(answers);
    played.requests.resize(query_count - 3);
    played.stream.resize(played.stream.size() - 3); // no replies to requests never seen
    replayed_passes replay = replay_passes(played.stream, played.requests,
                                           std::numeric_limits<double>::infinity(), 20.0);
    for (int pass = query_count - 3; pass < query_count; ++pass) {
        EXPECT_FALSE(replay.passes[pass].request_seen);
        EXPECT_FALSE(replay.passes[pass].read_failed) << "pass " << pass;
        EXPECT_EQ(replay.passes[pass].byte, 'a' + (pass - 3) % 26) << "pass " << pass;
    }

    played.stream.resize(played.stream.size() - 3); // nothing waited for them after all
    replay = replay_passes(played.stream, played.requests, std::numeric_limits<double>::infinity(),
                           20.0);
    EXPECT_TRUE(replay.passes[query_count - 3].read_failed);
}

// The harness may see a request late, when the program's read of the pass
// before had already timed out: the reply to that request is no reply to it.
TEST(replayed_passes, a_byte_sent_after_the_next_request_belongs_to_that_request)
{
    std::vector<timed_byte> stream = {{13.01, 'a'}};
    replayed_passes replay = replay_passes(stream, {10.02, 13.0});
    EXPECT_EQ(shown_passes(replay, 2), "!\0a"s);
    EXPECT_TRUE(replay.passes[0].timed_out);
    EXPECT_EQ(replay.undetermined, "");
}

TEST(replayed_passes, a_reply_near_the_time_out_cannot_be_judged)
{
    std::vector<timed_byte> stream = {{10 + read_time_out - 0.05, 'a'}};
    EXPECT_NE(replay_passes(stream, {10.0}).undetermined, "");
}

fault_case case_of(std::array<candidate_kind, candidate_paths.size()> kinds)
{
    fault_case c;
    for (size_t i = 0; i < kinds.size(); ++i)
        c.candidates[i].kind = kinds[i];
    return c;
}

TEST(expected_run, one_device_among_a_missing_path_a_file_and_a_wrong_answer)
{
    using k = candidate_kind;
    fault_case c = case_of({k::absent, k::regular_file, k::simulated, k::simulated});
    trace_maker t;
    t.got(0.10, 2, identification).sent(0.1005, 2, "dzu123");
    t.got(0.20, 3, identification).sent(0.2005, 3, "Dzu12345"); // "45" is left waiting
    for (int pass = 0; pass < query_count; ++pass)
        t.got(0.3 + pass * 0.001, 3, "A")
            .sent(0.3 + pass * 0.001 + 0.0002, 3, std::string(1, static_cast<char>(pass)));
    expected_run run = expect_run(c, t.trace);

    std::string out = "Opened Device /dev/ttyACM0\nOpened Device /dev/ttyACM1\nres = 4\nres = 5\n";
    for (int pass = 0; pass < query_count - 2; ++pass)
        out += "res = "s + static_cast<char>(pass) + "\n";
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, "ERROR opening /dev/ttyUSB0\nERROR opening /dev/ttyUSB1\n"
                       "Response = d\nFound ZUVO Version : zu123\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.accepted, 3);
    EXPECT_EQ(run.undetermined, "");
}

TEST(expected_run, no_device_reports_the_failure_with_status_one)
{
    using k = candidate_kind;
    fault_case c = case_of({k::silent_pty, k::simulated, k::simulated, k::simulated});
    trace_maker t;
    t.got(0.1, 0, identification);
    t.got(3.2, 1, identification).sent(3.2005, 1, "D");
    t.got(6.3, 2, identification).sent(6.3005, 2, "Duz123");
    t.got(6.4, 3, identification).sent(6.4005, 3, "Dz").sent(6.8, 3, "z");
    expected_run run = expect_run(c, t.trace);

    EXPECT_EQ(run.out, "Opened Device /dev/ttyUSB0\nRead ERR 3\n"
                       "Opened Device /dev/ttyUSB1\nRead ERR 3\n"
                       "Opened Device /dev/ttyACM0\n"
                       "Opened Device /dev/ttyACM1\nRead ERR 3\n");
    EXPECT_EQ(run.err, "Response = \0\nZUVO Open Failed"s);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.accepted, -1);
}

TEST(expected_run, candidates_after_the_one_used_are_not_tried)
{
    using k = candidate_kind;
    fault_case c = case_of({k::simulated, k::regular_file, k::simulated, k::absent});
    trace_maker t;
    t.got(0.1, 0, identification).sent(0.1005, 0, "Dzu100");
    for (int pass = 0; pass < query_count; ++pass)
        t.got(0.2 + pass * 0.001, 0, "A").sent(0.2 + pass * 0.001 + 0.0002, 0, "x");
    expected_run run = expect_run(c, t.trace);
    EXPECT_EQ(run.accepted, 0);
    EXPECT_EQ(run.tried, (std::array<bool, 4>{true, false, false, false}));
    EXPECT_EQ(run.err, "Found ZUVO Version : zu100\n");
}

} // namespace
