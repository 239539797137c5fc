// Bytes on the command line and in the trace.
#include "sim/bytes.h"

#include <gtest/gtest.h>

namespace
{

using namespace std::string_literals;

struct byte_case {
    const char *text;
    bool good;
    unsigned char byte;
};

const byte_case byte_cases[] = {
    {"D", true, 'D'},
    {"\\", true, '\\'},
    {" ", true, ' '},
    {"0x44", true, 'D'},
    {"0x00", true, 0},
    {"0xff", true, 0xff},
    {"0XAb", true, 0xab},
    {"", false, 0},
    {"ab", false, 0},
    {"0x", false, 0},
    {"0x4", false, 0},
    {"0x444", false, 0},
    {"0xg0", false, 0},
    {"1x44", false, 0},
    {"\\x44", false, 0},
    // One character even where it could begin a number.
    {"x", true, 'x'},
    {"0", true, '0'},
    {"0xfF", true, 0xff},
    {"0xzz", false, 0},
};

TEST(parse_byte, takes_one_character_or_two_hex_digits)
{
    for (const byte_case &c : byte_cases) {
        unsigned char byte = 0x5a;
        EXPECT_EQ(parse_byte(c.text, byte), c.good) << c.text;
        EXPECT_EQ(byte, c.good ? c.byte : 0x5a) << c.text << ": a bad value leaves the byte alone";
    }
}

struct escape_case {
    const char *text;
    bool good;
    std::string bytes;
};

const escape_case escape_cases[] = {
    {"", true, ""},
    {"plain text", true, "plain text"},
    {"\\n\\r\\t", true, "\n\r\t"},
    {"a\\0b", true, "a\0b"s},
    {"\\\\", true, "\\"},
    {"\\\\n", true, "\\n"},
    {"\\x00\\x7f\\xFF", true, "\x00\x7f\xff"s},
    {"\\x4142", true, "A42"},
    {"\\", false, ""},
    {"abc\\", false, ""},
    {"\\q", false, ""},
    {"\\a", false, ""},
    {"\\x", false, ""},
    {"\\x4", false, ""},
    {"\\x4g", false, ""},
    {"\\xg1", false, ""},
    {"\\01", true,
     "\0"
     "1"s},
};

TEST(parse_bytes, understands_the_c_escapes_and_nothing_else)
{
    for (const escape_case &c : escape_cases) {
        std::string bytes = "untouched";
        EXPECT_EQ(parse_bytes(c.text, bytes), c.good) << c.text;
        EXPECT_EQ(bytes, c.good ? c.bytes : "untouched") << c.text;
    }
}

struct format_case {
    std::string bytes;
    std::string shown;
};

const format_case format_cases[] = {
    {"\x01", "01 |.|"},
    {"A", "41 |A|"},
    {"Dzu100", "44 7a 75 31 30 30 |Dzu100|"},
    {"\x00\x1f \x7e\x7f\x80\xff"s, "00 1f 20 7e 7f 80 ff |.. ~...|"},
    {"\r\n", "0d 0a |..|"},
};

TEST(format_bytes, shows_lower_case_hex_then_printable_ascii)
{
    for (const format_case &c : format_cases)
        EXPECT_EQ(format_bytes(c.bytes), c.shown);
}

} // namespace
