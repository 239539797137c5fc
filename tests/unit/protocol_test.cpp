// The wire table and the candidate paths against their documented values,
// typed here as literals. Every other tier takes its expectations from
// device/protocol.h, so a slip there would be followed everywhere else;
// only this test reads the values from the documentation instead.
#include "device/protocol.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

struct constant_case {
    const char *name;
    long value;    // as device/protocol.h has it
    long expected; // as documented
};

const constant_case constants[] = {
    {"identify_request", identify_request, 0x01},
    {"identify_answer", identify_answer, 'D'},
    {"identify_answer_length", identify_answer_length, 1},
    {"version_prefix_length", version_prefix_length, 2},
    {"version_length", version_length, 5},
    {"query_request", query_request, 'A'},
    {"query_reply_length", query_reply_length, 1},
    {"query_count", query_count, 256},
    {"reply_buffer_size", reply_buffer_size, 10},
};

TEST(wire_table, every_constant_has_its_documented_value)
{
    for (const constant_case &c : constants)
        EXPECT_EQ(c.value, c.expected) << c.name;
    EXPECT_EQ(std::string(version_prefix), "zu");
}

TEST(wire_table, candidate_paths_are_the_four_in_their_order)
{
    std::vector<std::string> paths(candidate_paths.begin(), candidate_paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0",
                                               "/dev/ttyACM1"}));
}

} // namespace
