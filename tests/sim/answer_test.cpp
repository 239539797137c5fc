// What the device answers each received byte with, over a whole series of
// requests: the one rule the event loop follows.
#include "sim/answer.h"
#include "tests/support/oracle.h"
#include "tests/support/row_name.h"

#include <functional>
#include <gtest/gtest.h>

namespace
{

using namespace std::string_literals;

// Every answer in order: bytes sent at once as they are, delayed ones as
// [later:...], and the hang-up as [hang-up], after which nothing is asked.
std::string answers_to(const sim_options &options, const std::string &requests)
{
    device_state state;
    std::string shown;
    for (char request : requests) {
        answer reply = answer_request(options, state, static_cast<unsigned char>(request));
        shown += reply.now;
        if (!reply.later.empty())
            shown += "[later:" + reply.later + "]";
        if (reply.hang_up)
            return shown + "[hang-up]";
    }
    return shown;
}

using requests::queries;

// The printable characters of ASCII, '!' to '~', typed out.
const std::string printable_ascii =
    R"(!"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\]^_`abcdefghijklmnopqrstuvwxyz{|}~)";

// Every byte value once, in order.
std::string every_byte()
{
    std::string bytes;
    for (int value = 0; value <= 0xff; ++value)
        bytes += static_cast<char>(value);
    return bytes;
}

struct answer_case {
    const char *name;
    std::function<void(sim_options &)> set; // applied to the defaults
    std::string requests;
    std::string answers;
};

const answer_case answer_cases[] = {
    {"identification_is_d_and_version", [](sim_options &) {}, "\x01", "Dzu100"},
    {"every_identification_is_answered", [](sim_options &) {}, "\x01\x01", "Dzu100Dzu100"},
    {"id_byte_and_version_as_given",
     [](sim_options &o) {
         o.id_byte = 0;
         o.version = "uz123";
     },
     "\x01", "\0uz123"s},
    {"extra_follows_the_version", [](sim_options &o) { o.extra = "\r\n"; }, "\x01", "Dzu100\r\n"},
    {"delay_splits_the_answer",
     [](sim_options &o) {
         o.version_delay_ms = 50;
         o.extra = "!?";
     },
     "\x01", "D[later:zu100!?]"},
    {"delay_with_no_version_delays_nothing",
     [](sim_options &o) {
         o.version_delay_ms = 50;
         o.version = "";
     },
     "\x01", "D"},
    {"printable_replies_count_up", [](sim_options &) {}, queries(3), "!\"#"},
    {"printable_replies_wrap_after_tilde", [](sim_options &) {}, queries(96),
     printable_ascii + "!\""},
    {"counter_wraps_after_255", [](sim_options &o) { o.reply = reply_kind::counter; }, queries(258),
     every_byte() + "\0\x01"s},
    {"fixed_reply",
     [](sim_options &o) {
         o.reply = reply_kind::fixed;
         o.reply_byte = 0;
     },
     queries(3), "\0\0\0"s},
    {"identification_is_not_a_pass", [](sim_options &) {},
     "A\x01"
     "A",
     "!Dzu100\""},
    {"other_bytes_are_ignored_and_not_passes", [](sim_options &) {},
     "xA\r\n\x02\xff"
     "aA",
     "!\""},
    {"silent_answers_nothing", [](sim_options &o) { o.silent = true; },
     "\x01"
     "AA\x01",
     ""},
    {"silent_after_two_keeps_identifying", [](sim_options &o) { o.silent_after = 2; }, "AAAA\x01",
     "!\"Dzu100"},
    {"silent_after_zero_answers_no_query", [](sim_options &o) { o.silent_after = 0; }, "A\x01",
     "Dzu100"},
    {"hang_up_at_the_request_after_two_replies", [](sim_options &o) { o.hang_up_after = 2; },
     "AAAA", "!\"[hang-up]"},
    {"hang_up_after_zero_at_the_first_query", [](sim_options &o) { o.hang_up_after = 0; },
     "\x01"
     "A",
     "Dzu100[hang-up]"},
    {"hang_up_counts_silent_requests_too",
     [](sim_options &o) {
         o.silent_after = 1;
         o.hang_up_after = 3;
     },
     "AAAA", "![hang-up]"},
    {"silent_still_hangs_up",
     [](sim_options &o) {
         o.silent = true;
         o.hang_up_after = 1;
     },
     "AA", "[hang-up]"},
};

void PrintTo(const answer_case &c, std::ostream *out)
{
    *out << c.name;
}

class answers : public ::testing::TestWithParam<answer_case>
{
};

TEST_P(answers, follow_the_options)
{
    const answer_case &c = GetParam();
    sim_options options;
    c.set(options);
    EXPECT_EQ(answers_to(options, c.requests), c.answers);
}

INSTANTIATE_TEST_SUITE_P(device, answers, ::testing::ValuesIn(answer_cases), by_row_name);

TEST(query_reply, the_last_pass_of_a_run_gets_the_68th_printable_character)
{
    // Pass 255 is 255 - 94 - 94 = 67 characters past '!' in the third round.
    EXPECT_EQ(query_reply(sim_options{}, 255), 'd');
}

} // namespace
