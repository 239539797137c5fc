// Drawing cases: a seed always gives the same case, and every case keeps
// the timing and settings the checks depend on.
#include "tests/faults/fault_case.h"

#include <gtest/gtest.h>
#include <iomanip>
#include <set>
#include <sstream>

namespace
{

constexpr std::uint64_t many_seeds = 3000;

// Every field of a case, exactly: the times to 17 digits (enough to tell
// any two doubles apart), the bytes as escapes, the settings in full.
std::string every_field(const fault_case &c)
{
    std::ostringstream text;
    text << std::setprecision(17);
    for (const candidate &cand : c.candidates) {
        text << static_cast<int>(cand.kind) << " file \"" << c_escaped(cand.file_content)
             << "\" stale \"" << c_escaped(cand.stale) << "\"\n settings";
        const struct termios &t = cand.former_settings;
        text << " " << cfgetispeed(&t) << " " << cfgetospeed(&t) << " " << t.c_iflag << " "
             << t.c_oflag << " " << t.c_cflag << " " << t.c_lflag;
        for (cc_t cc : t.c_cc)
            text << " " << static_cast<int>(cc);
        text << "\n identify";
        for (const burst &b : cand.device.identify_reply)
            text << " \"" << c_escaped(b.bytes) << "\"@" << b.after;
        text << "\n answers";
        for (const query_answer &answer : cand.device.answers)
            text << " \"" << c_escaped(answer.bytes) << "\"@" << answer.after;
        text << "\n hang-up " << cand.device.hang_up_at << "\n";
    }
    return text.str();
}

// FNV-1a, 64 bits: a pin for a text too long to read in a test.
std::uint64_t fingerprint(const std::string &text)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// A seed must give the same case on any machine and with any standard
// library, so that a failure in CI is the same case by hand: one seed's case
// is pinned here as it was drawn when the campaign was written. Drawing the
// same seed twice in one process could not catch a drawing that depends on
// the library's distributions.
TEST(case_drawing, a_seed_gives_the_case_pinned_for_it)
{
    fault_case c = draw_case(977);
    // The four kinds of candidate but a silent pty, a version text split in
    // two bursts, slow answers and a hang-up: most of what a case can hold.
    EXPECT_EQ(describe_case(c), R"case(case 977:
  /dev/ttyUSB0: regular file "Dzu\x8b\xcf \x82n\xf48\xa4\x16\xf5\x804\xfd\x04("
  /dev/ttyUSB1: simulated device, identifies with "Dzu\x81\x0dY)\x98"@0.000; answers 0 extra, 0 missing, 0 slow
  /dev/ttyACM0: simulated device, identifies with "5z"@0.000 "u"@0.383; answers 0 extra, 0 missing, 1 slow, unplugged at pass 145
  /dev/ttyACM1: simulated device, identifies with "Dp\x19\x98"@0.000; answers 0 extra, 0 missing, 2 slow
)case");
    // The rest (every reply byte and time, the former settings) by its
    // fingerprint; a failure shows the whole text.
    EXPECT_EQ(fingerprint(every_field(c)), 13904323144679915432ull) << every_field(c);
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
