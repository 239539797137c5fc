// The real zuvo-sim, driven through its slave as the program drives a port,
// for what only the process shows: its timing, its trace, its hang-up, its
// signals and link, stale bytes, and one row each of identification, queries
// and a bad option. The rules themselves are tested as tables
// (answer_test.cpp, options_test.cpp, bytes_test.cpp, trace_test.cpp,
// line_settings_test.cpp).
#include "sim/bytes.h"
#include "sim/line_settings.h"
#include "sim/options.h"
#include "sim/trace.h"
#include "tests/sim/running_sim.h"
#include "tests/support/files.h"
#include "tests/support/row_name.h"
#include "tests/support/temporary_folder.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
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
class scratch_folder : public temporary_folder
{
  public:
    scratch_folder() : temporary_folder("zuvo-sim-test") {}

    std::string link() const
    {
        return path + "/zuvo";
    }
    std::string file() const
    {
        return path + "/taken";
    }
};

// The trace's lines in order, each without its time, as the writer shows
// them; every line must be a trace line, and the times never go back.
struct shown_trace {
    std::vector<std::string> lines;
    std::vector<double> seconds;
};

shown_trace show_trace(const std::string &log)
{
    trace_log read = read_trace(log);
    EXPECT_EQ(read.bad_lines, std::vector<std::string>{}) << "not trace lines";
    shown_trace shown;
    for (const trace_entry &entry : read.entries) {
        if (!shown.seconds.empty()) {
            EXPECT_GE(entry.seconds, shown.seconds.back());
        }
        shown.seconds.push_back(entry.seconds);
        switch (entry.what) {
        case trace_entry::kind::received:
            shown.lines.push_back("<- " + format_bytes(entry.text));
            break;
        case trace_entry::kind::sent:
            shown.lines.push_back("-> " + format_bytes(entry.text));
            break;
        case trace_entry::kind::settings:
            shown.lines.push_back("settings " + entry.text);
            break;
        case trace_entry::kind::words:
            shown.lines.push_back("in words: " + entry.text);
            break;
        }
    }
    return shown;
}

std::string settings_line(const struct termios &t)
{
    return "settings " + settings_fields(t);
}

// One identification and one query row: the options reach the answers in
// the real process. Every other answer rule is in answer_test.cpp.
TEST(identification, answers_exactly_as_the_options_say_and_nothing_more)
{
    running_sim sim({"--id-byte", "0x00", "--version", "uz123", "--extra", "\\n"});
    ASSERT_FALSE(sim.slave_path.empty());
    int port = open_set_up(sim.slave_path);
    ASSERT_GE(port, 0) << sim.slave_path;
    EXPECT_TRUE(isatty(port));

    send(port, "\x01");
    EXPECT_EQ(read_for(port, 8, quiet_ms), "\0uz123\n"s);
    close(port);
    sim_result result = sim.finish(SIGTERM);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
}

TEST(query, gets_one_reply_each_as_asked)
{
    running_sim sim({"--reply", "counter", "--silent-after", "2"});
    int port = open_set_up(sim.slave_path);
    ASSERT_GE(port, 0) << sim.slave_path;

    const std::string expected = "\0\x01"s; // then silence
    std::string replies;
    for (int pass = 0; pass < 3; ++pass) {
        bool answered = static_cast<size_t>(pass) < expected.size();
        send(port, "A");
        replies += read_for(port, 1, answered ? reply_ms : quiet_ms);
    }
    EXPECT_EQ(replies, expected);
    EXPECT_EQ(read_for(port, 1, quiet_ms), "") << "one reply per request";
    close(port);
    EXPECT_EQ(sim.finish(SIGTERM).status, 0);
}

TEST(version_delay, keeps_the_order_and_the_trace_going)
{
    running_sim sim({"--version-delay", "300", "--trace"});
    int port = open_set_up(sim.slave_path);
    ASSERT_GE(port, 0);
    struct termios working;
    tcgetattr(port, &working);

    double start = steady_seconds();
    send(port, "\x01");
    EXPECT_EQ(read_for(port, 1, reply_ms), "D");
    EXPECT_LT(steady_seconds() - start, 0.15) << "the identification byte is not delayed";

    // During the delay: new settings, then a query, which waits its turn
    // behind the version text.
    struct termios changed = working;
    changed.c_cc[VTIME] = 7;
    tcsetattr(port, TCSANOW, &changed);
    tcgetattr(port, &changed);
    send(port, "A");
    EXPECT_EQ(read_for(port, 6, reply_ms), "zu100!");
    double took = steady_seconds() - start;
    EXPECT_GE(took, 0.29);
    EXPECT_LT(took, 0.8);
    close(port);

    sim_result result = sim.finish(SIGTERM);
    EXPECT_EQ(result.status, 0);
    shown_trace trace = show_trace(result.err);
    ASSERT_GE(trace.lines.size(), 2u);
    std::vector<std::string> expected = {
        settings_line(working),      "<- 01 |.|", "-> 44 |D|", settings_line(changed), "<- 41 |A|",
        "-> 7a 75 31 30 30 |zu100|", "-> 21 |!|",
    };
    std::vector<std::string> lines = trace.lines;
    lines.erase(lines.begin()); // the settings the pty started with
    EXPECT_EQ(lines, expected);
    if (trace.lines.size() == expected.size() + 1) {
        EXPECT_GE(trace.seconds[6] - trace.seconds[3], 0.29) << "version text after the delay";
    }
}

// The identification answer as it reaches the port: one write, or with a
// byte gap one write a byte, each at least the gap after the one before,
// whatever the answer is, and the next answer too. The trace says what each
// write held and when.
struct pieces_case {
    const char *name;
    std::vector<std::string> args;
    std::string answer;              // what the program reads
    bool then_query = false;         // a query as soon as the answer is in
    std::string reply{};             // and its reply
    std::vector<std::string> writes; // what each write held, in order
    double gap = 0;                  // at least this between two writes...
    double first_gap = 0;            // ...and this between the first two
};

const pieces_case pieces_cases[] = {
    {.name = "without_a_gap_one_write", .args = {}, .answer = "Dzu100", .writes = {"Dzu100"}},
    {.name = "with_a_gap_a_write_a_byte",
     .args = {"--byte-gap", "20000"},
     .answer = "Dzu100",
     .writes = {"D", "z", "u", "1", "0", "0"},
     .gap = 0.02,
     .first_gap = 0.02},
    {.name = "with_a_gap_a_wrong_answer_and_another_version",
     .args = {"--byte-gap=20000", "--id-byte", "d", "--version", "uz1", "--extra", "\\n"},
     .answer = "duz1\n",
     .writes = {"d", "u", "z", "1", "\n"},
     .gap = 0.02,
     .first_gap = 0.02},
    {.name = "with_a_gap_after_a_version_delay",
     .args = {"--byte-gap", "20000", "--version-delay", "150"},
     .answer = "Dzu100",
     .writes = {"D", "z", "u", "1", "0", "0"},
     .gap = 0.02,
     .first_gap = 0.15},
    {.name = "with_a_gap_the_next_answer_waits_its_turn",
     .args = {"--byte-gap", "20000", "--version", "zu"},
     .answer = "Dzu",
     .then_query = true,
     .reply = "!",
     .writes = {"D", "z", "u", "!"},
     .gap = 0.02,
     .first_gap = 0.02},
};

void PrintTo(const pieces_case &c, std::ostream *out)
{
    *out << c.name;
}

class answer_pieces : public ::testing::TestWithParam<pieces_case>
{
};

TEST_P(answer_pieces, come_in_the_writes_the_gap_asks_for)
{
    const pieces_case &c = GetParam();
    std::vector<std::string> args = c.args;
    args.emplace_back("--trace");
    running_sim sim(args);
    int port = open_set_up(sim.slave_path);
    ASSERT_GE(port, 0) << sim.slave_path;
    send(port, "\x01");
    EXPECT_EQ(read_for(port, c.answer.size(), reply_ms), c.answer);
    if (c.then_query) {
        send(port, "A");
        EXPECT_EQ(read_for(port, c.reply.size(), reply_ms), c.reply);
    }
    close(port);
    sim_result result = sim.finish(SIGTERM);
    EXPECT_EQ(result.status, 0);

    std::vector<std::string> writes;
    std::vector<double> times;
    for (const trace_entry &entry : read_trace(result.err).entries)
        if (entry.what == trace_entry::kind::sent) {
            writes.push_back(entry.text);
            times.push_back(entry.seconds);
        }
    ASSERT_EQ(writes, c.writes) << result.err;
    // The trace's times are rounded to the microsecond.
    constexpr double rounding = 2e-6;
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], (i == 1 ? c.first_gap : c.gap) - rounding)
            << "write " << i << "\n"
            << result.err;
}

INSTANTIATE_TEST_SUITE_P(sim, answer_pieces, ::testing::ValuesIn(pieces_cases), by_row_name);

TEST(trace, shows_the_start_a_set_up_and_the_exchange)
{
    running_sim sim({"--trace"});
    int port = open_set_up(sim.slave_path);
    ASSERT_GE(port, 0);
    struct termios working;
    tcgetattr(port, &working);
    send(port, "\x01");
    EXPECT_EQ(read_for(port, 6, reply_ms), "Dzu100");
    sim_result result = sim.finish(SIGTERM);
    close(port);

    EXPECT_EQ(result.status, 0);
    std::vector<std::string> lines = show_trace(result.err).lines;
    ASSERT_EQ(lines.size(), 4u) << result.err;
    // The pty as it started, with echo already off.
    unsigned lflag = 0;
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "settings %*s %*s %*s %*s %*s lflag=0x%x", &lflag), 1)
        << lines[0];
    EXPECT_EQ(lflag & (ECHO | ECHONL), 0u);
    EXPECT_NE(lines[0], settings_line(working));
    EXPECT_EQ(lines[1], settings_line(working));
    EXPECT_EQ(lines[2], "<- 01 |.|");
    EXPECT_EQ(lines[3], "-> 44 7a 75 31 30 30 |Dzu100|");
}

TEST(trace, is_off_unless_asked)
{
    running_sim sim({});
    int port = open_set_up(sim.slave_path);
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
    port = open_set_up(sim.slave_path);
    ASSERT_GE(port, 0);
    struct termios working;
    tcgetattr(port, &working);
    sim_result result = sim.finish(SIGTERM);
    close(port);

    EXPECT_EQ(result.status, 0);
    shown_trace trace = show_trace(result.err);
    const std::vector<std::string> &lines = trace.lines;
    ASSERT_EQ(lines.size(), 4u) << result.err;
    EXPECT_TRUE(lines[0].starts_with("settings ispeed=9600 ospeed=9600 ")) << lines[0];
    EXPECT_EQ(lines[1], "in words: 9600 baud, 8 data bits, no parity, 1 stop bit, XON/XOFF "
                        "flow control, canonical, echo, a read waits for a whole line");
    EXPECT_EQ(trace.seconds[1], trace.seconds[0]);
    EXPECT_EQ(lines[2], settings_line(working));
    EXPECT_EQ(lines[3], "in words: 38400 baud, 8 data bits, no parity, 1 stop bit, no flow "
                        "control, raw, no echo, a read returns at once");
}

TEST(runs, follow_one_another_on_the_same_port)
{
    running_sim sim({});
    for (const char *reply : {"!", "\""}) {
        int port = open_set_up(sim.slave_path);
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
    int port = open_set_up(sim.slave_path);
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
    port = open_set_up(sim.slave_path);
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
    int port = open_set_up(scratch.link());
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

// One bad option: the exit status and the line reach the user. Every kind
// of bad option and its line is in options_test.cpp.
TEST(usage, bad_option_exits_2_with_one_line)
{
    running_sim sim({"--reply", "foo"});
    sim_result result = sim.finish(0, 1.0);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(sim.slave_path + result.out, "");
    EXPECT_EQ(result.err, "zuvo-sim: bad value for --reply: 'foo'\n");
}

// What the page says is options_test.cpp's; here that it is what comes out.
TEST(help, goes_to_standard_output_whole)
{
    running_sim sim({"--help"});
    sim_result result = sim.finish(0, 1.0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(sim.slave_path + "\n" + result.out, help_text());
}

} // namespace
