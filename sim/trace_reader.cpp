// The trace's lines read back, beside the code that writes them: the
// formats have one owner, and a change to one side shows in the other's
// tests.
#include "sim/bytes.h"
#include "sim/trace.h"

#include <algorithm>
#include <charconv>

namespace
{

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_hex_digit(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f');
}

// "%10.6f": right-aligned in ten columns, six decimals. The time's text
// ends at the first space after its digits.
constexpr size_t time_columns = 10;
constexpr size_t time_decimals = 6;

bool read_time(std::string_view line, double &seconds, size_t &end)
{
    size_t digits = line.find_first_not_of(' ');
    end = line.find(' ', digits);
    if (digits == std::string_view::npos || end == std::string_view::npos || end < time_columns ||
        (digits > 0 && end != time_columns))
        return false;
    std::string_view time = line.substr(digits, end - digits);
    size_t point = time.find('.');
    if (point == 0 || point == std::string_view::npos || time.size() - point - 1 != time_decimals)
        return false;
    for (size_t i = 0; i < time.size(); ++i)
        if (i != point && !is_digit(time[i]))
            return false;
    return std::from_chars(time.data(), time.data() + time.size(), seconds).ec == std::errc();
}

// "41 41 |AA|": the hex is the record; the shown part must be what
// format_bytes makes of it.
bool read_traffic(std::string_view text, std::string &bytes)
{
    size_t at = 0;
    while (at + 2 <= text.size() && is_hex_digit(text[at]) && is_hex_digit(text[at + 1])) {
        unsigned value = 0;
        constexpr int hex_base = 16;
        std::from_chars(text.data() + at, text.data() + at + 2, value, hex_base);
        bytes += static_cast<char>(value);
        at += 2;
        if (at >= text.size() || text[at] != ' ')
            return false;
        ++at;
    }
    return !bytes.empty() && text == format_bytes(bytes);
}

// "ispeed=N ospeed=N iflag=0xH oflag=0xH cflag=0xH lflag=0xH vmin=N vtime=N"
bool read_settings(std::string_view text)
{
    struct field {
        std::string_view name;
        bool hex;
    };
    static constexpr field fields[] = {{"ispeed=", false}, {"ospeed=", false}, {"iflag=0x", true},
                                       {"oflag=0x", true}, {"cflag=0x", true}, {"lflag=0x", true},
                                       {"vmin=", false},   {"vtime=", false}};
    size_t at = 0;
    for (const field &f : fields) {
        if (at > 0) {
            if (at >= text.size() || text[at] != ' ')
                return false;
            ++at;
        }
        if (text.substr(at, f.name.size()) != f.name)
            return false;
        at += f.name.size();
        size_t start = at;
        while (at < text.size() && (f.hex ? is_hex_digit(text[at]) : is_digit(text[at])))
            ++at;
        if (at == start)
            return false;
    }
    return at == text.size();
}

// "38400 baud, 8 data bits, ...": printable ASCII, never empty.
bool read_words(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= ' ' && c <= '~'; });
}

} // namespace

std::optional<trace_entry> read_trace_line(std::string_view line)
{
    trace_entry entry;
    size_t end = 0;
    if (!read_time(line, entry.seconds, end))
        return std::nullopt;
    std::string_view text = line.substr(end + 1);
    static constexpr std::string_view settings_word = "settings ";
    static constexpr std::string_view words_word = "in words: ";
    if (text.starts_with("<- ") || text.starts_with("-> ")) {
        entry.what = text[0] == '<' ? trace_entry::kind::received : trace_entry::kind::sent;
        if (!read_traffic(text.substr(3), entry.text))
            return std::nullopt;
    } else if (text.starts_with(settings_word)) {
        entry.what = trace_entry::kind::settings;
        entry.text = text.substr(settings_word.size());
        if (!read_settings(entry.text))
            return std::nullopt;
    } else if (text.starts_with(words_word)) {
        entry.what = trace_entry::kind::words;
        entry.text = text.substr(words_word.size());
        if (!read_words(entry.text))
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    return entry;
}

trace_log read_trace(std::string_view log)
{
    trace_log read;
    // A line still being written has no line end yet: it is left for later.
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string_view::npos; at = end + 1) {
        std::string_view line = log.substr(at, end - at);
        if (std::optional<trace_entry> entry = read_trace_line(line))
            read.entries.push_back(std::move(*entry));
        else
            read.bad_lines.emplace_back(line);
    }
    return read;
}

std::string bytes_received(const std::vector<trace_entry> &entries)
{
    std::string bytes;
    for (const trace_entry &entry : entries)
        if (entry.what == trace_entry::kind::received)
            bytes += entry.text;
    return bytes;
}
