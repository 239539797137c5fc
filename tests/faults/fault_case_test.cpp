// Drawing cases: a seed always gives the same case, and every case keeps
// the timing and settings the checks depend on.
#include "tests/faults/fault_case.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>

namespace
{

constexpr std::uint64_t many_seeds = 3000;

bool same_settings(const struct termios &a, const struct termios &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_case(const fault_case &a, const fault_case &b)
{
    for (size_t i = 0; i < a.candidates.size(); ++i) {
        const candidate &x = a.candidates[i], &y = b.candidates[i];
        if (x.kind != y.kind || x.file_content != y.file_content ||
            !same_settings(x.former_settings, y.former_settings) ||
            x.device.hang_up_at != y.device.hang_up_at ||
            x.device.identify_reply.size() != y.device.identify_reply.size())
            return false;
        for (size_t k = 0; k < x.device.identify_reply.size(); ++k)
            if (x.device.identify_reply[k].bytes != y.device.identify_reply[k].bytes ||
                x.device.identify_reply[k].after != y.device.identify_reply[k].after)
                return false;
        for (size_t k = 0; k < x.device.answers.size(); ++k)
            if (x.device.answers[k].bytes != y.device.answers[k].bytes ||
                x.device.answers[k].after != y.device.answers[k].after)
                return false;
    }
    return true;
}

TEST(case_drawing, a_seed_gives_the_same_case_every_time)
{
    for (std::uint64_t seed : {1ull, 2ull, 977ull, 123456789ull})
        EXPECT_TRUE(same_case(draw_case(seed), draw_case(seed))) << "seed " << seed;
}

TEST(case_drawing, different_seeds_give_different_cases)
{
    std::set<std::string> seen;
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        std::string text = describe_case(draw_case(seed));
        seen.insert(text.substr(text.find('\n'))); // less the seed's own line
    }
    EXPECT_GT(seen.size(), 190u) << "the seed barely changes the case";
}

TEST(case_drawing, identification_bursts_lie_clear_of_the_reads_time_outs)
{
    for (std::uint64_t seed = 1; seed <= many_seeds; ++seed) {
        fault_case c = draw_case(seed);
        for (const candidate &cand : c.candidates) {
            const std::vector<burst> &bursts = cand.device.identify_reply;
            std::string reply;
            for (size_t k = 0; k < bursts.size(); ++k) {
                ASSERT_FALSE(bursts[k].bytes.empty()) << "seed " << seed;
                if (k > 0) {
                    ASSERT_GE(bursts[k].after - bursts[k - 1].after, burst_gap_min)
                        << "seed " << seed;
                }
                reply += bursts[k].bytes;
            }
            if (bursts.empty())
                continue;
            // Well inside one 3.0 s time-out from the request, and so from any burst.
            ASSERT_LT(bursts.back().after, 2.5) << "seed " << seed;
            ASSERT_LE(reply.size(), 11u) << "seed " << seed;
            ASSERT_EQ(reply.find('\0', 1), std::string::npos)
                << "seed " << seed << ": a zero byte in the version text";
        }
    }
}

TEST(case_drawing, answers_are_one_or_two_bytes_or_none_and_never_late)
{
    for (std::uint64_t seed = 1; seed <= many_seeds; ++seed) {
        fault_case c = draw_case(seed);
        for (const candidate &cand : c.candidates) {
            for (const query_answer &answer : cand.device.answers) {
                ASSERT_LE(answer.bytes.size(), 2u) << "seed " << seed;
                ASSERT_LE(answer.after, 1.0) << "seed " << seed;
            }
            ASSERT_LT(cand.device.hang_up_at, query_count) << "seed " << seed;
        }
    }
}

TEST(case_drawing, former_settings_never_echo_and_differ_between_ports)
{
    for (std::uint64_t seed = 1; seed <= many_seeds; ++seed) {
        fault_case c = draw_case(seed);
        std::set<speed_t> speeds;
        for (const candidate &cand : c.candidates) {
            EXPECT_EQ(cand.former_settings.c_lflag & (ECHO | ECHONL | ECHOE | ECHOK | ECHOCTL), 0u)
                << "seed " << seed;
            EXPECT_NE(cfgetospeed(&cand.former_settings), B38400) << "seed " << seed;
            speeds.insert(cfgetospeed(&cand.former_settings));
        }
        EXPECT_EQ(speeds.size(), c.candidates.size()) << "seed " << seed;
    }
}

TEST(case_drawing, every_kind_of_fault_turns_up)
{
    std::set<candidate_kind> kinds;
    int silent_replies = 0, split_replies = 0, wrong_first = 0, zu = 0, hang_ups = 0, extra = 0,
        missing = 0, slow = 0;
    for (std::uint64_t seed = 1; seed <= many_seeds; ++seed) {
        fault_case c = draw_case(seed);
        for (const candidate &cand : c.candidates) {
            kinds.insert(cand.kind);
            const simulated_device &device = cand.device;
            silent_replies += device.identify_reply.empty();
            split_replies += device.identify_reply.size() > 1;
            if (!device.identify_reply.empty()) {
                std::string reply;
                for (const burst &b : device.identify_reply)
                    reply += b.bytes;
                wrong_first += reply[0] != static_cast<char>(identify_answer);
                zu += reply.compare(1, 2, version_prefix) == 0;
            }
            hang_ups += device.hang_up_at >= 0;
            for (const query_answer &answer : device.answers) {
                extra += answer.bytes.size() == 2;
                missing += answer.bytes.empty();
                slow += answer.after > 0;
            }
        }
    }
    EXPECT_EQ(kinds.size(), 4u);
    for (int count :
         {silent_replies, split_replies, wrong_first, zu, hang_ups, extra, missing, slow})
        EXPECT_GT(count, 20);
}

} // namespace
