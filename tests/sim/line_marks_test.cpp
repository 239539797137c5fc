// What a real line brings, read with PARMRK: the data bytes and the errors,
// whatever pieces the reads cut it into.
#include "sim/line_marks.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using namespace std::string_literals;

struct marks_case {
    const char *name;
    std::vector<std::string> reads; // what each read returned, marks and all
    std::string data;               // the bytes handed on, all reads together
    int damaged;
    int breaks;
};

const marks_case marks_cases[] = {
    {"plain_bytes_pass_as_they_are",
     {"\x01"s
      "AAA"},
     "\x01"s
     "AAA",
     0,
     0},
    {"a_doubled_ff_is_one_real_ff",
     {"A\xff\xff"
      "A"},
     "A\xff"
     "A",
     0,
     0},
    {"two_real_ff_in_a_row", {"\xff\xff\xff\xff"}, "\xff\xff", 0, 0},
    {"a_damaged_byte_is_counted_and_handed_on_as_its_data",
     {"\x01\xff\x00"
      "AA"s},
     "\x01"
     "AA",
     1,
     0},
    {"a_damaged_ff_keeps_its_value", {"\xff\x00\xff"s}, "\xff", 1, 0},
    {"a_break_is_counted_and_hands_on_nothing",
     {"A\xff\x00\x00"
      "A"s},
     "AA",
     0,
     1},
    {"every_byte_damaged",
     {"\xff\x00\x01\xff\x00"
      "A\xff\x00"
      "A"s},
     "\x01"
     "AA",
     3,
     0},
    {"a_mark_cut_after_its_escape",
     {"A\xff", "\x00"
               "A"s},
     "A"
     "A",
     1,
     0},
    {"a_mark_cut_after_its_flag", {"\xff\x00"s, "A"}, "A", 1, 0},
    {"a_break_cut_in_three", {"\xff", "\x00"s, "\x00"s}, "", 0, 1},
    {"a_doubled_ff_cut_in_two",
     {"\xff", "\xff"
              "A"},
     "\xff"
     "A",
     0,
     0},
    // The kernel writes nothing else after an escape; should anything come,
    // nothing of it is lost.
    {"an_escape_before_another_byte_keeps_both",
     {"\xff"
      "A"},
     "\xff"
     "A",
     0,
     0},
    {"an_empty_read_changes_nothing", {"A\xff", "", "\xff"}, "A\xff", 0, 0},
};

void PrintTo(const marks_case &c, std::ostream *out)
{
    *out << c.name;
}

class line_marks : public ::testing::TestWithParam<marks_case>
{
};

TEST_P(line_marks, hand_on_the_data_and_count_the_errors)
{
    const marks_case &c = GetParam();
    line_tally tally;
    std::string handed_on;
    for (const std::string &read : c.reads)
        handed_on += take_marked(tally, read);
    EXPECT_EQ(handed_on, c.data);
    EXPECT_EQ(tally.received, c.data);
    EXPECT_EQ(tally.damaged, c.damaged);
    EXPECT_EQ(tally.breaks, c.breaks);
    EXPECT_EQ(tally.at, line_tally::state::plain) << "a whole mark left half-read";
}

INSTANTIATE_TEST_SUITE_P(reads, line_marks, ::testing::ValuesIn(marks_cases), by_row_name);

} // namespace
