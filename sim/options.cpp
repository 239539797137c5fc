/*
 * Turns the command line into a sim_options, or into one line of text that says what is wrong with
 * it. parse_options walks the arguments once, splits off a value joined with '=', and looks the
 * name up first among the flags and then in the table of options that take a value, whose entries
 * parse and store it. Conflicts between options are checked after the last argument, so their
 * order on the command line does not matter. An empty string means success throughout; after a
 * problem the options may be partly filled and should not be used.
 */
#include "sim/options.h"

#include "sim/bytes.h"
#include "sim/line_settings.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

namespace
{

// The rest of a default version after the device's prefix. The prefix
// itself comes from the wire table, so it has one source.
constexpr char default_version_rest[] = "100";
// sizeof counts the terminator, hence the - 1: "100" adds 3 to the length of the prefix. A longer
// or shorter default stops the build here.
static_assert(version_prefix_length + sizeof default_version_rest - 1 == version_length,
              "the default version text must be as long as the device's");

// What the user typed, between quotes, in a problem line. A control
// character shows as \xNN, so the problem stays one line on the terminal.
std::string quoted_for_problem(std::string_view text)
{
    constexpr unsigned char delete_character = 0x7f;
    std::string shown = "'";
    for (char c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and fall below ' '. As
        // unsigned it passes the test, so UTF-8 text is shown as typed while a tab becomes \x09.
        auto byte = static_cast<unsigned char>(c);
        if (byte >= ' ' && byte != delete_character) {
            shown += c;
            continue;
        }
        // The sample text sizes the buffer: a backslash, an x, two hex digits and the terminator
        // make 5 bytes.
        char escape[sizeof "\\xNN"];
        std::snprintf(escape, sizeof escape, "\\x%02x", byte);
        shown += escape;
    }
    return shown + "'";
}

std::string bad_value(std::string_view option, std::string_view value)
{
    return "bad value for " + std::string(option) + ": " + quoted_for_problem(value);
}

// A count or a time in milliseconds or microseconds: decimal digits only,
// no sign, no spaces, and within an int.
bool parse_count(std::string_view text, int &count)
{
    // from_chars would accept a leading minus, so the first character is checked by hand. This
    // keeps "-1" from being taken as no_limit; an empty text is refused before front() is called,
    // which needs a character.
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return false;
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12x" parses as 12 but ends at the x, and "2147483648" is out of range for a 32-bit int;
    // both are refused. count is left untouched then.
    if (error != std::errc() || end != text.data() + text.size())
        return false;
    count = value;
    return true;
}

// A speed the line can be set to: a rate Linux names, and not 0, which on
// a line means hang up.
bool parse_speed(std::string_view text, unsigned long &baud)
{
    int value = 0;
    speed_t speed;
    // The order matters: value holds the number only once parse_count has succeeded, and 0 has to
    // be refused before speed_of, which would find B0 for it. The speed_t itself is not needed,
    // only the fact that one exists.
    if (!parse_count(text, value) || value == 0 ||
        !speed_of(static_cast<unsigned long>(value), speed))
        return false;
    baud = static_cast<unsigned long>(value);
    return true;
}

// The two words are tried before a byte. The kind becomes fixed only once the byte has parsed.
bool parse_reply(std::string_view text, sim_options &options)
{
    if (text == "counter") {
        options.reply = reply_kind::counter;
        return true;
    }
    if (text == "printable") {
        options.reply = reply_kind::printable;
        return true;
    }
    if (!parse_byte(text, options.reply_byte))
        return false;
    options.reply = reply_kind::fixed;
    return true;
}

// Every option that takes a value, with what stores it; false when the
// value does not parse. One table, so an option is known where it is parsed.
struct value_option {
    std::string_view name;
    // A plain function pointer, so an entry may be a named function such as parse_reply or a
    // lambda that captures nothing, and the table can be constexpr.
    bool (*take)(std::string_view value, sim_options &options);
};

// A new option with a value needs an entry here and a line in help_text. Each entry writes
// straight into options, and its false makes parse_options stop with a bad value problem.
constexpr value_option value_options[] = {
    {"--port",
     [](std::string_view value, sim_options &options) {
         // The view is copied into a string of its own. An empty value is refused because an empty
         // port means a pseudo-terminal, so "--port=" would otherwise be silently ignored.
         options.port = value;
         return !value.empty();
     }},
    {"--link",
     [](std::string_view value, sim_options &options) {
         // Refused when empty for the same reason: an empty link means that none is wanted.
         options.link = value;
         return !value.empty();
     }},
    {"--id-byte", [](std::string_view value,
                     sim_options &options) { return parse_byte(value, options.id_byte); }},
    {"--version", [](std::string_view value,
                     sim_options &options) { return parse_bytes(value, options.version); }},
    {"--extra", [](std::string_view value,
                   sim_options &options) { return parse_bytes(value, options.extra); }},
    {"--version-delay",
     [](std::string_view value, sim_options &options) {
         return parse_count(value, options.version_delay_ms);
     }},
    {"--byte-gap", [](std::string_view value,
                      sim_options &options) { return parse_count(value, options.byte_gap_us); }},
    {"--reply", parse_reply},
    {"--silent-after",
     [](std::string_view value, sim_options &options) {
         // 0 is a valid count here, answering no query at all, and differs from no_limit, which is
         // -1.
         return parse_count(value, options.silent_after);
     }},
    {"--hang-up-after",
     [](std::string_view value, sim_options &options) {
         return parse_count(value, options.hang_up_after);
     }},
    {"--stale", [](std::string_view value,
                   sim_options &options) { return parse_bytes(value, options.stale); }},
    {"--start-speed", [](std::string_view value,
                         sim_options &options) { return parse_speed(value, options.start_baud); }},
};

// Names match exactly, with no abbreviations. The pointer leads into the constant table, so it
// stays valid; null means the name takes no value or is not known.
const value_option *value_option_named(std::string_view name)
{
    for (const value_option &option : value_options)
        if (option.name == name)
            return &option;
    return nullptr;
}

// Hands back the address of the field so that the caller can set it, or null when the option is
// not a flag. The pointer is good only as long as options lives.
bool *flag_of(std::string_view option, sim_options &options)
{
    if (option == "--silent")
        return &options.silent;
    if (option == "--start-echo")
        return &options.start_echo;
    if (option == "--trace")
        return &options.trace;
    if (option == "--trace-words")
        return &options.trace_words;
    if (option == "--help")
        return &options.help;
    return nullptr;
}

// Options that each make sense but not together; "" when none clash.
std::string clash_of(const sim_options &options)
{
    // Echo would hand the stale bytes straight back to the device, which
    // would take them for requests.
    if (options.start_echo && !options.stale.empty())
        return "--start-echo cannot be used with --stale";
    // The clashes below concern a real port only; the one above holds for either kind.
    if (options.port.empty())
        return "";
    // On a real line the port that starts, is linked to and hangs up is the
    // station's own, at the far end of the cable: out of the simulator's reach.
    if (!options.link.empty())
        return "--link cannot be used with --port";
    if (!options.stale.empty())
        return "--stale cannot be used with --port";
    // parse_speed never stores 0, so a start_baud other than 0 means the option was given.
    if (options.start_baud != 0)
        return "--start-speed cannot be used with --port";
    if (options.start_echo)
        return "--start-echo cannot be used with --port";
    // Compared with no_limit, not with 0, so that "--hang-up-after 0" is recognised as given.
    if (options.hang_up_after != no_limit)
        return "--hang-up-after cannot be used with --port";
    return "";
}

} // namespace

// Also the initial value of version in sim_options, so a run without --version reports this text.
std::string default_version()
{
    return std::string(version_prefix) + default_version_rest;
}

std::string parse_options(std::span<const char *const> args, sim_options &options)
{
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // Both "--reply counter" and "--reply=counter" are understood.
        std::string_view option = arg;
        // Kept apart from an empty text: "--extra=" has a value, which is empty, while "--extra"
        // has none yet and takes the next argument.
        std::optional<std::string_view> value;
        // Only the first '=' splits, so "--link=a=b" gives the path "a=b". An argument without the
        // two dashes is left whole.
        if (size_t equals = arg.find('=');
            arg.starts_with("--") && equals != std::string_view::npos) {
            option = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }

        // Flags are looked up first because they must not consume the next argument as a value.
        if (bool *flag = flag_of(option, options)) {
            // "--silent=no" is refused here; otherwise it would switch silence on.
            if (value)
                return "unexpected value for " + std::string(option) + ": " +
                       quoted_for_problem(*value);
            *flag = true;
            // Help is asked for: whatever follows is not looked at.
            if (options.help)
                return "";
            continue;
        }
        const value_option *takes = value_option_named(option);
        // The dash decides the wording only. An unknown option is named without its value, while a
        // stray argument is quoted in full.
        if (takes == nullptr) {
            if (arg.starts_with("-"))
                return "unknown option: " + quoted_for_problem(option);
            return "unexpected argument: " + quoted_for_problem(arg);
        }
        if (!value) {
            if (i + 1 == args.size())
                return "missing value for " + std::string(option);
            // The increment steps over the value, so the loop does not read it again as an option.
            // It is taken as it stands, even when it begins with a dash.
            value = args[++i];
        }
        if (!takes->take(*value, options))
            return bad_value(option, *value);
    }
    // Reached only when every argument was accepted. A --help returns earlier, so it works even
    // beside options that clash.
    return clash_of(options);
}

std::string help_text()
{
    // A raw string, so the backslashes of \xNN and \n are shown as written. The %10.6f in it is
    // literal text too: print the page with fputs, as main does, and never as a printf format.
    return R"(Usage: zuvo-sim [OPTION]...
Play the ZUVO device on a pseudo-terminal. Prints the terminal's path once it
is ready, then answers every program that opens it, one run after another,
until SIGINT, SIGTERM or SIGHUP.

  --port DEVICE           play the device on the real serial port DEVICE
                          instead (a second adapter, joined to the station's
                          by a null-modem cable): claims it, puts 38400 8E1
                          raw on it, counts line errors, gives its settings
                          back and reports what it saw at the end
  --link PATH             also make a symbolic link PATH to the terminal,
                          removed at exit (never under /dev)
  --id-byte BYTE          first byte of the identification answer (default D)
  --version TEXT          version text sent after it (default zu100)
  --extra BYTES           bytes sent right after the version text (default none)
  --version-delay MS      milliseconds between the identification byte and the
                          version text (default 0)
  --byte-gap US           send answers a byte at a time, one write each, at
                          least US microseconds apart, as a 38400 baud line
                          without an adapter's latency timer delivers them
                          (286); default 0, each answer in one write
  --silent                answer nothing at all
  --reply BYTE|counter|printable
                          each query reply: a fixed byte, the pass counter
                          (0..255), or the counter mapped onto '!'..'~'
                          cyclically (default printable)
  --silent-after N        answer only the first N queries, then stay silent;
                          identification is still answered
  --hang-up-after N       after N query requests, at the next one, hang up
                          (the device is unplugged) and exit 0
  --stale BYTES           bytes put into the port at start, before any program
                          opens it
  --start-speed BAUD      the speed the port starts at, as a real port's
                          former settings (default 38400, a fresh terminal's)
  --start-echo            leave echo on at start, as on a fresh real port
                          (not with --stale)
  --trace                 log traffic and line settings on standard error
  --trace-words           as --trace, each settings line followed by the
                          same settings in words
  --help                  show this help and exit

BYTE is one character or 0xNN. TEXT and BYTES may hold the escapes \xNN, \n,
\r, \t, \0 and \\. Passes are counted over the simulator's whole life: every
'A' received is one query request.

Trace lines, with seconds since start (one "->" line per write):
  %10.6f <- HEX... |PRINTABLE|    bytes received
  %10.6f -> HEX... |PRINTABLE|    bytes sent
  %10.6f settings ispeed=N ospeed=N iflag=0xN oflag=0xN cflag=0xN lflag=0xN vmin=N vtime=N
  %10.6f in words: 38400 baud, 8 data bits, ...   (with --trace-words)

Exit status: 0 when ended by a signal or a hang-up, 1 when the terminal or the
link could not be made, 2 for a bad option or value.
With --port: 0 one whole, clean run (0x01 and 256 'A', no line error);
1 the port cannot be used (missing, not a terminal, refused, its settings not
taken); 2 a bad option; 3 the port is held by another program; 4 bytes came
with line errors; 5 no whole run (nothing, a run cut short, other bytes);
6 the port hung up.
)";
}
