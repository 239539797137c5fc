// The real zuvo-sim, driven through its slave as the program drives a port:
// its answers, its timing, its hang-up, its trace, its exit.
#include "tests/sim/running_sim.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace
{

using namespace std::string_literals;

// Long enough that a reply that is coming has come; short, since every
// expected silence costs it.
constexpr int quiet_ms = 120;
constexpr int reply_ms = 1000;

void send(int port, const std::string &bytes)
{
    ASSERT_EQ(write(port, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A fresh folder for links, removed with whatever is left in it.
class scratch_folder
{
  public:
    scratch_folder()
    {
        char name[] = "/tmp/zuvo-sim-test.XXXXXX";
        if (mkdtemp(name) != nullptr)
            path = name;
    }
    ~scratch_folder()
    {
        for (const std::string &name : {link(), file()})
            (void)unlink(name.c_str());
        (void)rmdir(path.c_str());
    }
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;

    std::string link() const
    {
        return path + "/zuvo";
    }
    std::string file() const
    {
        return path + "/taken";
    }

    std::string path;
};

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string link_target(const std::string &path)
{
    char target[PATH_MAX];
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length < 0)
        return "";
    return std::string(target, static_cast<size_t>(length));
}

// One trace line: its time and what follows the time.
struct trace_line {
    double seconds;
    std::string text;
};

// Every line must have one of the formats; the times never go back.
std::vector<trace_line> parse_trace(const std::string &log)
{
    static const std::regex time_format(" *[0-9]+\\.[0-9]{6}");
    static const std::regex traffic_format("(<-|->) [0-9a-f]{2}( [0-9a-f]{2})* \\|[ -~]*\\|");
    static const std::regex settings_format(
        "settings ispeed=[0-9]+ ospeed=[0-9]+ iflag=0x[0-9a-f]+ oflag=0x[0-9a-f]+ "
        "cflag=0x[0-9a-f]+ lflag=0x[0-9a-f]+ vmin=[0-9]+ vtime=[0-9]+");
    static const std::regex words_format("in words: [ -~]+");
    std::vector<trace_line> lines;
    std::istringstream in(log);
    std::string line;
    double last = 0;
    while (std::getline(in, line)) {
        std::string time = line.substr(0, 10);
        std::string text = line.size() > 11 ? line.substr(11) : "";
        bool good =
            line.size() > 11 && line[10] == ' ' && std::regex_match(time, time_format) &&
            (std::regex_match(text, traffic_format) || std::regex_match(text, settings_format) ||
             std::regex_match(text, words_format));
        EXPECT_TRUE(good) << "not a trace line: '" << line << "'";
        if (!good)
            continue;
        double seconds = std::strtod(time.c_str(), nullptr);
        EXPECT_GE(seconds, last) << line;
        last = seconds;
        lines.push_back({seconds, text});
    }
    return lines;
}

std::vector<std::string> texts_of(const std::vector<trace_line> &lines)
{
    std::vector<std::string> texts;
    for (const trace_line &line : lines)
        texts.push_back(line.text);
    return texts;
}

// The settings line the simulator must print for settings t.
std::string settings_text(const struct termios &t)
{
    char text[200];
    std::snprintf(text, sizeof text,
                  "settings ispeed=38400 ospeed=38400 iflag=0x%x oflag=0x%x cflag=0x%x lflag=0x%x "
                  "vmin=%u vtime=%u",
                  static_cast<unsigned>(t.c_iflag), static_cast<unsigned>(t.c_oflag),
                  static_cast<unsigned>(t.c_cflag), static_cast<unsigned>(t.c_lflag),
                  static_cast<unsigned>(t.c_cc[VMIN]), static_cast<unsigned>(t.c_cc[VTIME]));
    return text;
}

struct identify_case {
    const char *name;
    std::vector<std::string> args;
    std::string answer; // exactly what 0x01 brings
};

const identify_case identify_cases[] = {
    {"default_device_says_dzu100", {}, "Dzu100"},
    {"id_byte_is_the_first_byte", {"--id-byte", "d"}, "dzu100"},
    {"id_byte_in_hex", {"--id-byte", "0x00"}, "\0zu100"s},
    {"version_as_given", {"--version", "uz123"}, "Duz123"},
    {"short_version_as_given", {"--version", "zu"}, "Dzu"},
    {"extra_after_the_version", {"--extra", "\\x00\\n"}, "Dzu100\0\n"s},
    {"silent_says_nothing", {"--silent"}, ""},
};

void PrintTo(const identify_case &c, std::ostream *out)
{
    *out << c.name;
}

class identification : public ::testing::TestWithParam<identify_case>
{
};

TEST_P(identification, answers_exactly_and_nothing_more)
{
    const identify_case &c = GetParam();
    running_sim sim(c.args);
    ASSERT_FALSE(sim.slave_path.empty());
    int port = open_port(sim.slave_path);
    ASSERT_GE(port, 0) << sim.slave_path;
    EXPECT_TRUE(isatty(port));

    send(port, "\x01");
    EXPECT_EQ(read_for(port, c.answer.size() + 1, quiet_ms), c.answer);
    close(port);
    sim_result result = sim.finish(SIGTERM);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(sim, identification, ::testing::ValuesIn(identify_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct query_case {
    const char *name;
    std::vector<std::string> args;
    int queries;
    std::string replies; // one byte per query that is answered
};

const query_case query_cases[] = {
    {"printable_by_default", {}, 3, "!\"#"},
    {"counter_from_zero", {"--reply", "counter"}, 3, "\0\x01\x02"s},
    {"fixed_character", {"--reply", "x"}, 3, "xxx"},
    {"fixed_hex_byte", {"--reply", "0x41"}, 2, "AA"},
    {"silent_answers_no_query", {"--silent"}, 2, ""},
    {"silent_after_two", {"--silent-after", "2"}, 4, "!\""},
};

void PrintTo(const query_case &c, std::ostream *out)
{
    *out << c.name;
}

class queries : public ::testing::TestWithParam<query_case>
{
};

TEST_P(queries, get_one_reply_each_as_asked)
{
    const query_case &c = GetParam();
    running_sim sim(c.args);
    int port = open_port(sim.slave_path);
    ASSERT_GE(port, 0) << sim.slave_path;

    std::string replies;
    for (int pass = 0; pass < c.queries; ++pass) {
        bool answered = static_cast<size_t>(pass) < c.replies.size();
        send(port, "A");
        replies += read_for(port, 1, answered ? reply_ms : quiet_ms);
    }
    EXPECT_EQ(replies, c.replies);
    EXPECT_EQ(read_for(port, 1, quiet_ms), "") << "one reply per request";
    close(port);
    EXPECT_EQ(sim.finish(SIGTERM).status, 0);
}

INSTANTIATE_TEST_SUITE_P(sim, queries, ::testing::ValuesIn(query_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(silent_after, still_answers_identification)
{
    running_sim sim({"--silent-after", "1"});
    int port = open_port(sim.slave_path);
    ASSERT_GE(port, 0);
    send(port, "A");
    EXPECT_EQ(read_for(port, 1, reply_ms), "!");
    send(port, "A");
    EXPECT_EQ(read_for(port, 1, quiet_ms), "");
    send(port, "\x01");
    EXPECT_EQ(read_for(port, 7, quiet_ms), "Dzu100");
    close(port);
    EXPECT_EQ(sim.finish(SIGTERM).status, 0);
}

TEST(version_delay, keeps_the_order_and_the_trace_going)
{
    running_sim sim({"--version-delay", "300", "--trace"});
    int port = open_port(sim.slave_path);
    ASSERT_GE(port, 0);
    struct termios working;
    tcgetattr(port, &working);

    double start = seconds_now();
    send(port, "\x01");
    EXPECT_EQ(read_for(port, 1, reply_ms), "D");
    EXPECT_LT(seconds_now() - start, 0.15) << "the identification byte is not delayed";

    // During the delay: new settings, then a query, which waits its turn
    // behind the version text.
    struct termios changed = working;
    changed.c_cc[VTIME] = 7;
    tcsetattr(port, TCSANOW, &changed);
    tcgetattr(port, &changed);
    send(port, "A");
    EXPECT_EQ(read_for(port, 6, reply_ms), "zu100!");
    double took = seconds_now() - start;
    EXPECT_GE(took, 0.29);
    EXPECT_LT(took, 0.8);
    close(port);

    sim_result result = sim.finish(SIGTERM);
    EXPECT_EQ(result.status, 0);
    std::vector<trace_line> lines = parse_trace(result.err);
    ASSERT_GE(lines.size(), 2u);
    std::vector<std::string> expected = {
        settings_text(working),      "<- 01 |.|", "-> 44 |D|", settings_text(changed), "<- 41 |A|",
        "-> 7a 75 31 30 30 |zu100|", "-> 21 |!|",
    };
    std::vector<std::string> texts = texts_of(lines);
    texts.erase(texts.begin()); // the settings the pty started with
    EXPECT_EQ(texts, expected);
    if (lines.size() == expected.size() + 1) {
        EXPECT_GE(lines[6].seconds - lines[3].seconds, 0.29) << "version text after the delay";
    }
}

TEST(trace, shows_the_start_a_set_up_and_the_exchange)
{
    running_sim sim({"--trace"});
    int port = open_port(sim.slave_path);
    ASSERT_GE(port, 0);
    struct termios working;
    tcgetattr(port, &working);
    send(port, "\x01");
    EXPECT_EQ(read_for(port, 6, reply_ms), "Dzu100");
    sim_result result = sim.finish(SIGTERM);
    close(port);

    EXPECT_EQ(result.status, 0);
    std::vector<trace_line> lines = parse_trace(result.err);
    ASSERT_EQ(lines.size(), 4u) << result.err;
    // The pty as it started, with echo already off.
    unsigned lflag = 0;
    ASSERT_EQ(std::sscanf(lines[0].text.c_str(), "settings %*s %*s %*s %*s %*s lflag=0x%x", &lflag),
              1)
        << lines[0].text;
    EXPECT_EQ(lflag & (ECHO | ECHONL), 0u);
    EXPECT_NE(lines[0].text, settings_text(working));
    EXPECT_EQ(lines[1].text, settings_text(working));
    EXPECT_EQ(lines[2].text, "<- 01 |.|");
    EXPECT_EQ(lines[3].text, "-> 44 7a 75 31 30 30 |Dzu100|");
}

TEST(trace, is_off_unless_asked)
{
    running_sim sim({});
    int port = open_port(sim.slave_path);
    ASSERT_GE(port, 0);
    send(port, "\x01");
    EXPECT_EQ(read_for(port, 6, reply_ms), "Dzu100");
    close(port);
    sim_result result = sim.finish(SIGTERM);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

TEST(start_settings, are_on_the_port_before_any_program_and_told_in_words)
{
    running_sim sim({"--start-speed", "9600", "--start-echo", "--trace-words"});
    int port = open(sim.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(port, 0);
    struct termios found;
    ASSERT_EQ(tcgetattr(port, &found), 0);
    close(port);
    EXPECT_EQ(cfgetospeed(&found), static_cast<speed_t>(B9600));
    EXPECT_NE(found.c_lflag & ECHO, 0u);
    EXPECT_NE(found.c_lflag & ICANON, 0u) << "the rest as a fresh terminal has it";
    // A program's set-up is told in words too; the pty reports no parity
    // whatever the program asked for.
    port = open_port(sim.slave_path);
    ASSERT_GE(port, 0);
    struct termios working;
    tcgetattr(port, &working);
    sim_result result = sim.finish(SIGTERM);
    close(port);

    EXPECT_EQ(result.status, 0);
    std::vector<trace_line> lines = parse_trace(result.err);
    ASSERT_EQ(lines.size(), 4u) << result.err;
    EXPECT_TRUE(lines[0].text.starts_with("settings ispeed=9600 ospeed=9600 ")) << lines[0].text;
    EXPECT_EQ(lines[1].text, "in words: 9600 baud, 8 data bits, no parity, 1 stop bit, XON/XOFF "
                             "flow control, canonical, echo, a read waits for a whole line");
    EXPECT_EQ(lines[1].seconds, lines[0].seconds);
    EXPECT_EQ(lines[2].text, settings_text(working));
    EXPECT_EQ(lines[3].text, "in words: 38400 baud, 8 data bits, no parity, 1 stop bit, no flow "
                             "control, raw, no echo, a read returns at once");
}

TEST(runs, follow_one_another_on_the_same_port)
{
    running_sim sim({});
    for (const char *reply : {"!", "\""}) {
        int port = open_port(sim.slave_path);
        ASSERT_GE(port, 0) << "the port is still there after a program closed it";
        send(port, "\x01");
        EXPECT_EQ(read_for(port, 6, reply_ms), "Dzu100");
        send(port, "A");
        EXPECT_EQ(read_for(port, 1, reply_ms), reply) << "passes count over the whole life";
        close(port);
    }
    EXPECT_EQ(sim.finish(SIGTERM).status, 0);
}

TEST(hang_up_after, unplugs_at_the_next_request_and_exits)
{
    scratch_folder scratch;
    running_sim sim({"--hang-up-after", "2", "--link", scratch.link()});
    int port = open_port(sim.slave_path);
    ASSERT_GE(port, 0);
    send(port, "A");
    EXPECT_EQ(read_for(port, 1, reply_ms), "!");
    send(port, "A");
    EXPECT_EQ(read_for(port, 1, reply_ms), "\"");
    send(port, "A");

    pollfd p{port, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, reply_ms), 1);
    EXPECT_NE(p.revents & POLLHUP, 0);
    char byte;
    errno = 0;
    ssize_t got = read(port, &byte, 1);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == EIO)) << got << " " << std::strerror(errno);
    close(port);

    sim_result result = sim.finish(0, 1.0);
    EXPECT_EQ(result.status, 0) << "exits by itself, with status 0";
    EXPECT_EQ(result.signal, 0);
    EXPECT_FALSE(exists(scratch.link())) << "link removed";
}

TEST(stale, bytes_wait_in_the_port_before_any_set_up)
{
    running_sim sim({"--stale", "Dzu123\\n"});
    ASSERT_FALSE(sim.slave_path.empty());
    int port = open(sim.slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(port, 0);
    // Already in when the path is printed: no waiting for them.
    pollfd p{port, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1);
    char stale[16] = {};
    EXPECT_EQ(read(port, stale, sizeof stale), 7);
    EXPECT_STREQ(stale, "Dzu123\n");
    close(port);

    // Put in once only: a program that sets the port up finds a plain device.
    port = open_port(sim.slave_path);
    ASSERT_GE(port, 0);
    send(port, "\x01");
    EXPECT_EQ(read_for(port, 7, quiet_ms), "Dzu100");
    close(port);
    EXPECT_EQ(sim.finish(SIGTERM).status, 0);
}

class stop_signal : public ::testing::TestWithParam<int>
{
};

TEST_P(stop_signal, removes_the_link_and_exits_0)
{
    scratch_folder scratch;
    running_sim sim({"--link", scratch.link()});
    ASSERT_FALSE(sim.slave_path.empty());
    EXPECT_EQ(link_target(scratch.link()), sim.slave_path);
    // A program in the middle of a run does not keep it alive.
    int port = open_port(scratch.link());
    ASSERT_GE(port, 0);

    sim_result result = sim.finish(GetParam(), 1.0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.signal, 0);
    EXPECT_FALSE(exists(scratch.link()));
    close(port);
}

INSTANTIATE_TEST_SUITE_P(sim, stop_signal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

TEST(link, over_an_existing_file_is_refused_and_the_file_kept)
{
    scratch_folder scratch;
    std::ofstream(scratch.file()) << "keep me";
    running_sim sim({"--link", scratch.file()});
    sim_result result = sim.finish(0, 1.0);
    EXPECT_EQ(sim.slave_path, "") << "never ready";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "zuvo-sim: cannot make the link '" + scratch.file() + "': File exists\n");
    std::ifstream kept(scratch.file());
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");
}

struct usage_case {
    const char *name;
    std::vector<std::string> args;
    std::string err;
};

const usage_case usage_cases[] = {
    {"bad_reply", {"--reply", "foo"}, "zuvo-sim: bad value for --reply: 'foo'\n"},
    {"unknown_option", {"--bogus"}, "zuvo-sim: unknown option: '--bogus'\n"},
    {"missing_value", {"--silent-after"}, "zuvo-sim: missing value for --silent-after\n"},
    {"non_numeric_count",
     {"--hang-up-after", "x"},
     "zuvo-sim: bad value for --hang-up-after: 'x'\n"},
    {"long_byte", {"--id-byte", "DD"}, "zuvo-sim: bad value for --id-byte: 'DD'\n"},
    {"bad_escape", {"--extra", "\\q"}, "zuvo-sim: bad value for --extra: '\\q'\n"},
};

void PrintTo(const usage_case &c, std::ostream *out)
{
    *out << c.name;
}

class usage : public ::testing::TestWithParam<usage_case>
{
};

TEST_P(usage, bad_option_exits_2_with_one_line)
{
    const usage_case &c = GetParam();
    running_sim sim(c.args);
    sim_result result = sim.finish(0, 1.0);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(sim.slave_path + result.out, "");
    EXPECT_EQ(result.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(sim, usage, ::testing::ValuesIn(usage_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(help, documents_every_option_on_standard_output)
{
    running_sim sim({"--help"});
    sim_result result = sim.finish(0, 1.0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    std::string help = sim.slave_path + "\n" + result.out;
    EXPECT_TRUE(help.starts_with("Usage: zuvo-sim [OPTION]...\n")) << help;
    for (const char *option :
         {"--link", "--id-byte", "--version", "--extra", "--version-delay", "--silent", "--reply",
          "--silent-after", "--hang-up-after", "--stale", "--start-speed", "--start-echo",
          "--trace", "--trace-words", "--help"})
        EXPECT_NE(help.find(std::string("  ") + option + " "), std::string::npos) << option;
}

} // namespace
