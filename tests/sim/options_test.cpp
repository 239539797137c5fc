// The command line: every option's good values, and every kind of bad one
// with the exact line the user sees.
#include "sim/options.h"
#include "tests/support/row_name.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

sim_options parsed(std::vector<const char *> args, std::string &error)
{
    sim_options options;
    error = parse_options(args, options);
    return options;
}

// What the defaults do is the answers' business (answer_test.cpp), and what
// a BYTE or BYTES value may be is the byte parsers' (bytes_test.cpp): here
// each option is shown to set its own field, through the parser it names.
TEST(no_options, are_the_defaults)
{
    std::string error;
    EXPECT_TRUE(parsed({}, error) == sim_options{});
    EXPECT_EQ(error, "");
}

struct good_case {
    const char *name;
    std::vector<const char *> args;
    std::function<void(sim_options &)> expect; // applied to the defaults
};

const good_case good_cases[] = {
    {"port", {"--port", "/dev/ttyUSB1"}, [](sim_options &o) { o.port = "/dev/ttyUSB1"; }},
    // Everything that plays the device's side of a line goes with a port.
    {"port_with_the_answers_pacing_and_trace",
     {"--port=/dev/ttyS0", "--version-delay", "10", "--byte-gap", "286", "--reply", "counter",
      "--silent-after", "7", "--trace-words"},
     [](sim_options &o) {
         o.port = "/dev/ttyS0";
         o.version_delay_ms = 10;
         o.byte_gap_us = 286;
         o.reply = reply_kind::counter;
         o.silent_after = 7;
         o.trace_words = true;
     }},
    {"link", {"--link", "/tmp/zuvo"}, [](sim_options &o) { o.link = "/tmp/zuvo"; }},
    {"link_with_equals", {"--link=/tmp/zuvo"}, [](sim_options &o) { o.link = "/tmp/zuvo"; }},
    {"id_byte_character", {"--id-byte", "d"}, [](sim_options &o) { o.id_byte = 'd'; }},
    {"id_byte_hex_zero", {"--id-byte", "0x00"}, [](sim_options &o) { o.id_byte = 0; }},
    {"version", {"--version", "uz123"}, [](sim_options &o) { o.version = "uz123"; }},
    {"version_empty", {"--version", ""}, [](sim_options &o) { o.version = ""; }},
    {"version_with_escapes",
     {"--version", "zu\\x001"},
     [](sim_options &o) {
         o.version = std::string("zu\0"
                                 "1",
                                 4);
     }},
    {"extra", {"--extra", "\\r\\n"}, [](sim_options &o) { o.extra = "\r\n"; }},
    {"version_delay", {"--version-delay", "250"}, [](sim_options &o) { o.version_delay_ms = 250; }},
    {"version_delay_zero", {"--version-delay=0"}, [](sim_options &o) { o.version_delay_ms = 0; }},
    {"byte_gap", {"--byte-gap", "286"}, [](sim_options &o) { o.byte_gap_us = 286; }},
    {"byte_gap_zero_is_one_write",
     {"--byte-gap", "286", "--byte-gap=0"},
     [](sim_options &o) { o.byte_gap_us = 0; }},
    {"silent", {"--silent"}, [](sim_options &o) { o.silent = true; }},
    {"reply_counter",
     {"--reply", "counter"},
     [](sim_options &o) { o.reply = reply_kind::counter; }},
    {"reply_printable",
     {"--reply", "counter", "--reply", "printable"},
     [](sim_options &o) { o.reply = reply_kind::printable; }},
    {"reply_character",
     {"--reply", "c"},
     [](sim_options &o) {
         o.reply = reply_kind::fixed;
         o.reply_byte = 'c';
     }},
    {"reply_hex",
     {"--reply=0x41"},
     [](sim_options &o) {
         o.reply = reply_kind::fixed;
         o.reply_byte = 'A';
     }},
    {"silent_after_zero", {"--silent-after", "0"}, [](sim_options &o) { o.silent_after = 0; }},
    {"silent_after", {"--silent-after", "3"}, [](sim_options &o) { o.silent_after = 3; }},
    {"hang_up_after", {"--hang-up-after", "5"}, [](sim_options &o) { o.hang_up_after = 5; }},
    {"stale", {"--stale", "Dzu123\\n"}, [](sim_options &o) { o.stale = "Dzu123\n"; }},
    {"trace", {"--trace"}, [](sim_options &o) { o.trace = true; }},
    {"trace_words", {"--trace-words"}, [](sim_options &o) { o.trace_words = true; }},
    {"start_speed", {"--start-speed", "9600"}, [](sim_options &o) { o.start_baud = 9600; }},
    {"start_speed_highest",
     {"--start-speed=4000000"},
     [](sim_options &o) { o.start_baud = 4000000; }},
    {"start_echo", {"--start-echo"}, [](sim_options &o) { o.start_echo = true; }},
    {"later_value_wins",
     {"--id-byte", "a", "--id-byte", "b"},
     [](sim_options &o) { o.id_byte = 'b'; }},
    {"help", {"--help"}, [](sim_options &o) { o.help = true; }},
    {"nothing_after_help_is_looked_at",
     {"--trace", "--help", "--bogus", "--reply", "foo"},
     [](sim_options &o) {
         o.trace = true;
         o.help = true;
     }},
    {"many_together",
     {"--link", "/tmp/z", "--version-delay", "10", "--reply", "counter", "--silent-after", "7",
      "--trace"},
     [](sim_options &o) {
         o.link = "/tmp/z";
         o.version_delay_ms = 10;
         o.reply = reply_kind::counter;
         o.silent_after = 7;
         o.trace = true;
     }},
};

void PrintTo(const good_case &c, std::ostream *out)
{
    *out << c.name;
}

class good_options : public ::testing::TestWithParam<good_case>
{
};

TEST_P(good_options, set_exactly_what_they_name)
{
    const good_case &c = GetParam();
    sim_options expected;
    c.expect(expected);
    std::string error;
    sim_options options = parsed(c.args, error);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(options == expected);
}

INSTANTIATE_TEST_SUITE_P(options, good_options, ::testing::ValuesIn(good_cases), by_row_name);

struct bad_case {
    const char *name;
    std::vector<const char *> args;
    const char *error;
};

const bad_case bad_cases[] = {
    {"unknown_option", {"--bogus"}, "unknown option: '--bogus'"},
    {"unknown_option_with_value", {"--bogus=3"}, "unknown option: '--bogus'"},
    {"unknown_short_option", {"-s"}, "unknown option: '-s'"},
    {"stray_argument", {"stray"}, "unexpected argument: 'stray'"},
    {"missing_value", {"--reply"}, "missing value for --reply"},
    {"missing_value_after_others", {"--trace", "--link"}, "missing value for --link"},
    {"empty_link", {"--link", ""}, "bad value for --link: ''"},
    {"reply_word", {"--reply", "foo"}, "bad value for --reply: 'foo'"},
    {"reply_empty", {"--reply="}, "bad value for --reply: ''"},
    {"id_byte_two_characters", {"--id-byte", "DD"}, "bad value for --id-byte: 'DD'"},
    {"delay_negative", {"--version-delay", "-1"}, "bad value for --version-delay: '-1'"},
    {"delay_plus_sign", {"--version-delay", "+5"}, "bad value for --version-delay: '+5'"},
    {"delay_with_unit", {"--version-delay", "12ms"}, "bad value for --version-delay: '12ms'"},
    {"delay_leading_space", {"--version-delay", " 5"}, "bad value for --version-delay: ' 5'"},
    {"delay_empty", {"--version-delay", ""}, "bad value for --version-delay: ''"},
    {"delay_too_large",
     {"--version-delay", "99999999999"},
     "bad value for --version-delay: '99999999999'"},
    {"byte_gap_negative", {"--byte-gap", "-286"}, "bad value for --byte-gap: '-286'"},
    {"byte_gap_with_unit", {"--byte-gap", "286us"}, "bad value for --byte-gap: '286us'"},
    {"byte_gap_fraction", {"--byte-gap=0.3"}, "bad value for --byte-gap: '0.3'"},
    {"byte_gap_empty", {"--byte-gap="}, "bad value for --byte-gap: ''"},
    {"byte_gap_too_large", {"--byte-gap", "3000000000"}, "bad value for --byte-gap: '3000000000'"},
    {"byte_gap_missing", {"--byte-gap"}, "missing value for --byte-gap"},
    {"silent_after_word", {"--silent-after", "x"}, "bad value for --silent-after: 'x'"},
    {"hang_up_after_fraction", {"--hang-up-after", "1.5"}, "bad value for --hang-up-after: '1.5'"},
    {"extra_unknown_escape", {"--extra", "a\\q"}, "bad value for --extra: 'a\\q'"},
    {"stale_bare_hex_escape", {"--stale", "\\x"}, "bad value for --stale: '\\x'"},
    {"version_bad_escape", {"--version", "zu\\e"}, "bad value for --version: 'zu\\e'"},
    {"value_for_a_flag", {"--silent=yes"}, "unexpected value for --silent: 'yes'"},
    {"start_speed_not_a_rate", {"--start-speed", "12345"}, "bad value for --start-speed: '12345'"},
    {"start_speed_zero_hangs_up", {"--start-speed", "0"}, "bad value for --start-speed: '0'"},
    {"start_speed_with_unit",
     {"--start-speed", "9600baud"},
     "bad value for --start-speed: '9600baud'"},
    {"start_echo_with_stale",
     {"--start-echo", "--stale", "A"},
     "--start-echo cannot be used with --stale"},
    {"start_echo_with_stale_either_order",
     {"--stale", "A", "--start-echo"},
     "--start-echo cannot be used with --stale"},
    {"empty_port", {"--port="}, "bad value for --port: ''"},
    {"port_missing", {"--port"}, "missing value for --port"},
    // What starts or unplugs the port at the far end of a cable is out of
    // the simulator's reach on a real line.
    {"port_with_link",
     {"--port", "/dev/ttyS0", "--link", "/tmp/z"},
     "--link cannot be used with --port"},
    {"port_with_stale",
     {"--stale", "A", "--port", "/dev/ttyS0"},
     "--stale cannot be used with --port"},
    {"port_with_start_speed",
     {"--port", "/dev/ttyS0", "--start-speed", "9600"},
     "--start-speed cannot be used with --port"},
    {"port_with_start_echo",
     {"--port", "/dev/ttyS0", "--start-echo"},
     "--start-echo cannot be used with --port"},
    {"port_with_hang_up_after",
     {"--port", "/dev/ttyS0", "--hang-up-after", "0"},
     "--hang-up-after cannot be used with --port"},
    {"first_error_is_named", {"--reply", "foo", "--bogus"}, "bad value for --reply: 'foo'"},
    // A problem is one line whatever was typed: control characters show as
    // escapes, anything else as it is.
    {"control_characters_in_an_argument_show_as_escapes",
     {"two\nlines\t\x7f"},
     "unexpected argument: 'two\\x0alines\\x09\\x7f'"},
    {"control_characters_in_an_option_show_as_escapes",
     {"--bogus\x1b[2J"},
     "unknown option: '--bogus\\x1b[2J'"},
    {"control_characters_in_a_value_show_as_escapes",
     {"--id-byte", "\r\n"},
     "bad value for --id-byte: '\\x0d\\x0a'"},
    {"control_characters_in_a_flag_value_show_as_escapes",
     {"--trace=\n"},
     "unexpected value for --trace: '\\x0a'"},
    {"other_bytes_show_as_they_are", {"z\xc3\xbc~"}, "unexpected argument: 'z\xc3\xbc~'"},
};

void PrintTo(const bad_case &c, std::ostream *out)
{
    *out << c.name;
}

class bad_options : public ::testing::TestWithParam<bad_case>
{
};

TEST_P(bad_options, are_named_in_one_line)
{
    const bad_case &c = GetParam();
    std::string error;
    (void)parsed(c.args, error);
    EXPECT_EQ(error, c.error);
}

INSTANTIATE_TEST_SUITE_P(options, bad_options, ::testing::ValuesIn(bad_cases), by_row_name);

TEST(help_text, documents_every_option)
{
    std::string help = help_text();
    for (const char *option :
         {"--port DEVICE", "--link PATH", "--id-byte BYTE", "--version TEXT", "--extra BYTES",
          "--version-delay MS", "--byte-gap US", "--silent", "--reply BYTE|counter|printable",
          "--silent-after N", "--hang-up-after N", "--stale BYTES", "--start-speed BAUD",
          "--start-echo", "--trace", "--trace-words", "--help"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

} // namespace
