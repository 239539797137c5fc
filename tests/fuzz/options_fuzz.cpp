// libFuzzer target for what zuvo-sim parses from its command line: the
// options, the byte strings with their C escapes, single bytes and counts.
// One input is a command line, one argument a line; the whole input is also
// handed to the byte parsers as it is, newlines and all. Besides crashes and
// sanitizer reports, every rule the parsers promise is checked here, so a
// wrong answer stops the run like a crash does.
#include "sim/bytes.h"
#include "sim/line_settings.h"
#include "sim/options.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace
{

void fail_fuzz(const char *rule)
{
    std::fprintf(stderr, "broken rule: %s\n", rule);
    std::abort();
}

void require(bool holds, const char *rule)
{
    if (!holds)
        fail_fuzz(rule);
}

std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The other direction, written independently of the parser: every byte as
// itself where it needs no escape, else as its named escape, else as \xNN.
std::string escape_bytes(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            text += "\\\\";
        } else if (byte == '\n') {
            text += "\\n";
        } else if (byte == '\r') {
            text += "\\r";
        } else if (byte == '\t') {
            text += "\\t";
        } else if (byte == '\0') {
            text += "\\0";
        } else if (byte >= ' ' && byte <= '~') {
            text += c;
        } else {
            text += "\\x";
            text += digits[byte >> 4];
            text += digits[byte & 0xf];
        }
    }
    return text;
}

bool starts_with_any(const std::string &line, std::initializer_list<std::string_view> starts)
{
    return std::ranges::any_of(starts,
                               [&line](std::string_view start) { return line.starts_with(start); });
}

void check_options(std::string_view text)
{
    std::vector<std::string> words = split_lines(text);
    std::vector<const char *> args;
    args.reserve(words.size());
    for (const std::string &word : words)
        args.push_back(word.c_str());

    sim_options options;
    std::string problem = parse_options(args, options);
    sim_options again;
    require(parse_options(args, again) == problem && again == options,
            "the same command line parses the same way twice");
    if (!problem.empty()) {
        require(starts_with_any(problem,
                                {"unknown option: '", "unexpected argument: '",
                                 "unexpected value for --", "missing value for --",
                                 "bad value for --", "--start-echo cannot be used with --stale",
                                 "--link cannot be used with --port",
                                 "--stale cannot be used with --port",
                                 "--start-speed cannot be used with --port",
                                 "--start-echo cannot be used with --port",
                                 "--hang-up-after cannot be used with --port"}),
                "a problem is one of the known lines");
        require(std::ranges::none_of(problem,
                                     [](char c) {
                                         auto byte = static_cast<unsigned char>(c);
                                         return byte < ' ' || byte == 0x7f;
                                     }),
                "a problem is one line, with no control characters to garble it");
        return;
    }
    require(options.version_delay_ms >= 0, "a delay is never negative");
    require(options.byte_gap_us >= 0, "a gap between bytes is never negative");
    require(options.silent_after >= no_limit && options.hang_up_after >= no_limit,
            "a count is a number of queries or no limit");
    speed_t speed;
    require(options.start_baud == 0 || speed_of(options.start_baud, speed),
            "a start speed is one the line can be set to");
    // Help ends the parsing, so what came before it is not checked further.
    require(options.help || !(options.start_echo && !options.stale.empty()),
            "echo never meets stale bytes");
}

void check_bytes(std::string_view text)
{
    // A failed parse leaves the bytes as they were.
    std::string bytes = "untouched";
    bool parsed = parse_bytes(text, bytes);
    if (!parsed)
        require(bytes == "untouched", "a failed parse changes nothing");
    else
        require(bytes.size() <= text.size(), "escapes never make the bytes longer");
    if (text.find('\\') == std::string_view::npos)
        require(parsed && bytes == text, "text without escapes is its own bytes");

    // Any bytes at all, escaped, parse back to themselves.
    std::string round_trip;
    require(parse_bytes(escape_bytes(text), round_trip) && round_trip == text,
            "escaped bytes parse back to themselves");

    unsigned char byte = 0;
    bool one = parse_byte(text, byte);
    bool hex = text.size() == 4 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
               std::isxdigit(static_cast<unsigned char>(text[2])) != 0 &&
               std::isxdigit(static_cast<unsigned char>(text[3])) != 0;
    if (text.size() == 1)
        require(one && byte == static_cast<unsigned char>(text[0]), "one character is itself");
    else if (hex)
        require(one && byte == std::strtoul(std::string(text.substr(2)).c_str(), nullptr, 16),
                "0xNN is the byte NN");
    else
        require(!one, "a byte is one character or 0xNN");

    std::string shown = format_bytes(text);
    size_t hex_width = text.empty() ? 0 : 3 * text.size() - 1;
    require(shown.size() == hex_width + 2 + text.size() + 1,
            "the trace shows two digits and one character a byte");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    check_options(text);
    check_bytes(text);
    return 0;
}
