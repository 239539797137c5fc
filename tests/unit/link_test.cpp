// The serial link against a pseudo-terminal: the test holds the master side.
#include "serial/link.h"
#include "tests/support/oracle.h"
#include "tests/unit/pty_device.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// A silent read ends read_time_out after the call: by the clock a little
// early at most, and later only by what a loaded machine adds.
constexpr double early = 0.1;
constexpr double late = 1.0;

class link_test : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        put_former_settings(pty.slave);
        fd = pty.slave;
    }

    // Blocks until the slave has input waiting, so a read finds it there.
    void wait_for_input()
    {
        pollfd p{pty.slave, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
    }

    pty_pair pty;
};

TEST_F(link_test, working_settings_are_built_from_nothing)
{
    setup_port();

    // The record as built, in Linux's numbers: a pty would hide PARENB and
    // the data bits. 38400 baud (code 017), 8 data bits (060), CREAD
    // (0200), PARENB (0400), CLOCAL (04000); INPCK (020) alone on input;
    // no output or local flags; of the control characters only VTIME
    // (index 5) set, to 30 tenths.
    EXPECT_EQ(newtio.c_cflag, 04677u);
    EXPECT_EQ(termios_text(newtio), "ispeed=0xf ospeed=0xf iflag=0x10 oflag=0 cflag=0x9bf lflag=0 "
                                    "line=0 cc=0,0,0,0,0,30,0,0,0,0,0,0,0,0,0,0,"
                                    "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");

    // The port as the device side sees it.
    struct termios port = pty.settings();
    EXPECT_EQ(cfgetospeed(&port), B38400);
    EXPECT_EQ(cfgetispeed(&port), B38400);
    EXPECT_EQ(port.c_iflag, static_cast<tcflag_t>(INPCK));
    EXPECT_EQ(port.c_oflag, 0u);
    EXPECT_EQ(port.c_lflag, 0u);
    EXPECT_EQ(port.c_cflag & (CSTOPB | PARODD | HUPCL | CRTSCTS), 0u);
    EXPECT_NE(port.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(std::memcmp(port.c_cc, newtio.c_cc, sizeof port.c_cc), 0);
}

TEST_F(link_test, bytes_waiting_before_set_up_are_never_read)
{
    // A whole line, so the former canonical mode shows it as waiting.
    ASSERT_EQ(write(pty.master, "Dstale\n", 7), 7);
    wait_for_input();

    setup_port();

    ASSERT_EQ(write(pty.master, "y", 1), 1);
    unsigned char buffer[6] = {};
    captured_output output = capture_output([&] { EXPECT_EQ(read_bytes(1, buffer), read_ok); });
    EXPECT_EQ(buffer[0], 'y');
    EXPECT_EQ(output.out, "");
}

TEST_F(link_test, silent_port_times_out_and_reports_descriptor_in_hex)
{
    // 171 is "ab" in hexadecimal, so a decimal print cannot pass.
    ASSERT_EQ(dup2(pty.slave, 171), 171);
    fd = 171;
    setup_port();

    unsigned char buffer[1] = {'q'};
    int result = 0;
    captured_output output;
    double seconds =
        seconds_taken([&] { output = capture_output([&] { result = read_bytes(1, buffer); }); });
    close(171);

    EXPECT_EQ(result, read_short);
    EXPECT_EQ(output.out, "Read ERR ab\n");
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(buffer[0], 'q');
    EXPECT_GE(seconds, read_time_out - early);
    EXPECT_LT(seconds, read_time_out + late);
}

// The gathering read, case by case: what the device sends and when, what else
// happens to the port, and what read_bytes must make of it. Each case runs in
// a process of its own (the link is one per process), all of them side by
// side, so the cases that wait out the 3.0 s bound share one wait.
struct piece {
    double after; // seconds after the call began
    std::string bytes;
};

struct gather_case {
    const char *name;
    int count;
    std::string waiting_before = ""; // already on the port when the call begins
    std::vector<piece> pieces;
    int result;
    std::string buffer; // all of it afterwards; it starts as untouched
    std::string left;   // still waiting on the port once every piece was sent
    double at_least;    // seconds the call took
    double at_most;
    bool vmin_one = false; // another descriptor puts VMIN 1, VTIME 0 on the port first
    bool hang_up = false;  // the device is unplugged after its last piece
};

// The buffer every call reads into, filled with dots first: what lies past
// the count must still be dots afterwards.
constexpr size_t gather_buffer_size = 8;
const std::string untouched(gather_buffer_size, '.');

// Where a piece comes 0.5 s after the bound, the call must end before it: a
// wait that ran from the last byte would still be there to take it.
constexpr double late_before_a_piece = 0.4;

const gather_case gather_cases[] = {
    {.name = "pieces that complete the count return at once with every byte",
     .count = 6,
     .pieces = {{0.0, "D"}, {0.1, "zu"}, {0.2, "1"}, {0.3, "23"}},
     .result = read_ok,
     .buffer = "Dzu123..",
     .left = "",
     .at_least = 0.25,
     .at_most = 1.5},
    {.name = "bytes waiting before the call meet the count at once and print nothing",
     .count = 5,
     .waiting_before = "hello",
     .pieces = {},
     .result = read_ok,
     .buffer = "hello...",
     .left = "",
     .at_least = 0,
     .at_most = 1.0},
    {.name = "a byte at a time at the line's pace is one answer",
     .count = 5,
     .pieces = {{0.0, "z"}, {0.0003, "u"}, {0.0006, "1"}, {0.0009, "2"}, {0.0012, "3"}},
     .result = read_ok,
     .buffer = "zu123...",
     .left = "",
     .at_least = 0,
     .at_most = 1.0},
    {.name = "pieces that stop short wait out the bound and keep the rest of the buffer",
     .count = 5,
     .pieces = {{0.1, "12"}, {0.4, "3"}},
     .result = read_short,
     .buffer = "123.....",
     .left = "",
     .at_least = read_time_out - early,
     .at_most = read_time_out + late},
    // Each gap is well under 3.0 s: the bound runs from the call, not from
    // the last byte.
    {.name = "pieces that keep coming past the bound end the wait at 3.0 s",
     .count = 5,
     .pieces = {{0.5, "1"}, {1.5, "2"}, {2.5, "3"}, {3.5, "4"}, {4.5, "5"}},
     .result = read_short,
     .buffer = "123.....",
     .left = "45",
     .at_least = read_time_out - early,
     .at_most = read_time_out + late_before_a_piece},
    {.name = "never more than the count from one burst, the rest waits",
     .count = 3,
     .pieces = {{0.0, "abcdef"}},
     .result = read_ok,
     .buffer = "abc.....",
     .left = "def",
     .at_least = 0,
     .at_most = 1.0},
    {.name = "never more than the count from pieces, the rest waits",
     .count = 3,
     .pieces = {{0.0, "ab"}, {0.1, "cd"}},
     .result = read_ok,
     .buffer = "abc.....",
     .left = "d",
     .at_least = 0.05,
     .at_most = 1.0},
    {.name = "vmin 1 from another descriptor still times out at 3.0 s",
     .count = 1,
     .pieces = {},
     .result = read_short,
     .buffer = untouched,
     .left = "",
     .at_least = read_time_out - early,
     .at_most = read_time_out + late,
     .vmin_one = true},
    {.name = "vmin 1 from another descriptor, pieces that stop short, 3.0 s",
     .count = 5,
     .pieces = {{0.1, "ab"}},
     .result = read_short,
     .buffer = "ab......",
     .left = "",
     .at_least = read_time_out - early,
     .at_most = read_time_out + late,
     .vmin_one = true},
    {.name = "a port that hangs up ends the wait at once with what came",
     .count = 5,
     .pieces = {{0.1, "x"}},
     .result = read_short,
     .buffer = "x.......",
     .left = "",
     .at_least = 0.05,
     .at_most = 1.0,
     .hang_up = true},
};

// What one case's process saw, sent back to the test whole.
struct gather_seen {
    int result = -1;
    double seconds = 0;
    char buffer[gather_buffer_size] = {};
    char out[64] = {};
    char err[64] = {};
    char left[16] = {};
};

void copy_text(char (&to)[64], const std::string &from)
{
    std::strncpy(to, from.c_str(), sizeof to - 1);
}

// In the case's own process: set the port up, play the pieces from a thread,
// make the call.
gather_seen play_gather_case(const gather_case &c, pty_pair &pty)
{
    gather_seen seen;
    fd = pty.slave;
    setup_port();
    if (c.vmin_one) {
        int other = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
        struct termios t;
        tcgetattr(other, &t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(other, TCSANOW, &t);
        close(other);
    }
    if (!c.waiting_before.empty()) {
        (void)!write(pty.master, c.waiting_before.data(), c.waiting_before.size());
        pollfd p{pty.slave, POLLIN, 0};
        (void)poll(&p, 1, 2000);
    }
    unsigned char buffer[gather_buffer_size];
    std::memcpy(buffer, untouched.data(), sizeof buffer);
    auto started = std::chrono::steady_clock::now();
    std::thread device([&] {
        for (const piece &p : c.pieces) {
            std::this_thread::sleep_until(started + std::chrono::duration<double>(p.after));
            (void)!write(pty.master, p.bytes.data(), p.bytes.size());
        }
        if (c.hang_up) {
            std::this_thread::sleep_until(started + std::chrono::milliseconds(200));
            pty.hang_up();
        }
    });
    // Timed from the instant the pieces are timed from: a busy machine may
    // start the call well after the thread, and the least time is the
    // pieces' own.
    captured_output output = capture_output([&] {
        seen.result = read_bytes(c.count, buffer);
        seen.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    });
    device.join();
    std::memcpy(seen.buffer, buffer, sizeof buffer);
    copy_text(seen.out, output.out);
    copy_text(seen.err, output.err);
    if (!c.hang_up) {
        // The last piece has been written; a moment for it to reach the port.
        // A busy kernel hands the pieces on one at a time, so what waits is
        // read until as much as the case expects came, or the moment ended.
        (void)fcntl(pty.slave, F_SETFL, O_NONBLOCK);
        auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(c.left.empty() ? 50 : 2000);
        size_t got = 0;
        do {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{pty.slave, POLLIN, 0};
            if (poll(&p, 1, std::max(0, static_cast<int>(left.count()))) != 1)
                break;
            ssize_t n = read(pty.slave, seen.left + got, sizeof seen.left - 1 - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        } while (got < c.left.size() && got < sizeof seen.left - 1);
        seen.left[got] = 0;
    }
    return seen;
}

TEST(read_bytes, gathers_its_count_within_one_bound_and_never_takes_more)
{
    struct running {
        const gather_case *c;
        std::unique_ptr<pty_pair> pty;
        pid_t pid = -1;
        int result = -1; // read end of the pipe the case's process answers on
    };
    std::vector<running> cases;
    for (const gather_case &c : gather_cases) {
        running r{&c, std::make_unique<pty_pair>()};
        int answer[2];
        ASSERT_EQ(pipe(answer), 0);
        r.pid = fork();
        ASSERT_GE(r.pid, 0);
        if (r.pid == 0) {
            close(answer[0]);
            gather_seen seen = play_gather_case(c, *r.pty);
            (void)!write(answer[1], &seen, sizeof seen);
            _exit(0);
        }
        close(answer[1]);
        r.result = answer[0];
        // Only the case's process may keep the device side open, or it never
        // hangs up.
        if (c.hang_up)
            r.pty->hang_up();
        cases.push_back(std::move(r));
    }
    // A call that never returns is ended here, not by the test's time-out:
    // every case's process is gone before anything is judged, and the other
    // cases still say what they saw.
    std::vector<gather_seen> seen_by(cases.size());
    std::vector<bool> answered(cases.size());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (size_t i = 0; i < cases.size(); ++i) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd answer{cases[i].result, POLLIN, 0};
        if (poll(&answer, 1, std::max(0, static_cast<int>(left.count()))) == 1)
            answered[i] = read(cases[i].result, &seen_by[i], sizeof seen_by[i]) ==
                          static_cast<ssize_t>(sizeof seen_by[i]);
        close(cases[i].result);
        kill(cases[i].pid, SIGKILL);
        int status = 0;
        waitpid(cases[i].pid, &status, 0);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const running &r = cases[i];
        const gather_case &c = *r.c;
        const gather_seen &seen = seen_by[i];
        SCOPED_TRACE(c.name);
        if (!answered[i]) {
            ADD_FAILURE() << "the call never returned";
            continue;
        }
        EXPECT_EQ(seen.result, c.result);
        EXPECT_EQ(std::string(seen.buffer, sizeof seen.buffer), c.buffer);
        EXPECT_EQ(std::string(seen.out),
                  c.result == read_ok ? "" : printed::read_err(r.pty->slave));
        EXPECT_EQ(std::string(seen.err), "");
        EXPECT_EQ(std::string(seen.left), c.left) << "what still waited on the port";
        EXPECT_GE(seen.seconds, c.at_least);
        EXPECT_LE(seen.seconds, c.at_most);
    }
}

TEST_F(link_test, swrite_sends_one_byte)
{
    setup_port();
    captured_output output = capture_output([] { EXPECT_EQ(swrite('A'), write_ok); });
    EXPECT_EQ(pty.drain_master(), "A");
    EXPECT_EQ(output.out, "");
}

TEST(swrite, fails_silently_where_no_byte_can_go)
{
    struct failing_port {
        const char *what;
        std::function<int()> open_port;
    };
    pty_pair hung_up;
    hung_up.hang_up();
    const failing_port table[] = {
        {"read-only descriptor", [] { return open("/dev/null", O_RDONLY); }},
        {"hung-up pty", [&] { return dup(hung_up.slave); }},
        {"no descriptor", [] { return -1; }},
    };
    for (const failing_port &port : table) {
        fd = port.open_port();
        captured_output output =
            capture_output([&] { EXPECT_EQ(swrite('A'), write_failed) << port.what; });
        EXPECT_EQ(output.out + output.err, "") << port.what;
        if (fd >= 0)
            close(fd);
    }
}

TEST_F(link_test, restore_flushes_and_brings_back_former_settings_twice)
{
    setup_port();
    ASSERT_EQ(write(pty.master, "left\n", 5), 5);
    wait_for_input();

    close_zuvo();
    EXPECT_TRUE(same_settings(pty.settings(), former_settings()));
    pollfd p{pty.slave, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "input left waiting after the restore";

    close_zuvo();
    EXPECT_TRUE(same_settings(pty.settings(), former_settings()));
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the restore closed the port";
}

// The rule a signal handler follows: give the port its former settings back
// only while it is set up and not yet restored, and only with the record read
// from that very port. Each case prepares the link and says what the port
// must show after the handler's restore.
TEST(give_port_back_now, restores_only_a_port_set_up_and_not_yet_restored)
{
    struct handler_case {
        const char *what;
        std::function<struct termios(pty_pair &port, pty_pair &other)> prepare;
    };
    const handler_case table[] = {
        {"set up: its former settings come back",
         [](pty_pair &port, pty_pair &) {
             put_former_settings(port.slave);
             fd = port.slave;
             setup_port();
             return former_settings();
         }},
        {"opened after another port was set up and restored: left alone",
         [](pty_pair &port, pty_pair &other) {
             fd = other.slave;
             setup_port();
             close_zuvo();
             put_former_settings(port.slave);
             fd = port.slave;
             return port.settings();
         }},
        {"restored: left alone, whatever it was given since",
         [](pty_pair &port, pty_pair &) {
             put_former_settings(port.slave);
             fd = port.slave;
             setup_port();
             close_zuvo();
             (void)tcsetattr(port.slave, TCSANOW, &newtio);
             return port.settings();
         }},
        {"never set up, nothing read: an all-zero record is never applied",
         [](pty_pair &port, pty_pair &) {
             fd = -1;
             close_zuvo();
             std::memset(&oldtio, 0, sizeof oldtio);
             put_former_settings(port.slave);
             fd = port.slave;
             return port.settings();
         }},
    };
    for (const handler_case &c : table) {
        pty_pair port;
        pty_pair other;
        struct termios expected = c.prepare(port, other);
        give_port_back_now();
        EXPECT_TRUE(same_settings(port.settings(), expected)) << c.what;
        // A second signal finds nothing left to do.
        (void)tcsetattr(port.slave, TCSANOW, &newtio);
        struct termios now = port.settings();
        give_port_back_now();
        EXPECT_TRUE(same_settings(port.settings(), now)) << c.what << ", called again";
    }
}

// A set-up that could not read the port's settings leaves oldtio as it was:
// zeroed, or another port's. Neither the restore nor the signal path may put
// that on the port: B0 would drop the modem lines of a real adapter.
TEST(give_back, never_applies_a_record_that_was_not_read_from_that_port)
{
    for (const give_back_way &c : give_back_ways) {
        SCOPED_TRACE(c.what);
        // The previous candidate: set up and given back, its settings in oldtio.
        pty_pair previous;
        put_former_settings(previous.slave);
        fd = previous.slave;
        setup_port();
        close_zuvo();

        // This candidate refuses tcgetattr (no terminal at the moment of the
        // set-up), then is a terminal at the same descriptor by the restore.
        int not_a_terminal[2];
        ASSERT_EQ(pipe(not_a_terminal), 0);
        fd = not_a_terminal[0];
        setup_port();
        pty_pair port;
        struct termios own = port.settings();
        ASSERT_EQ(dup2(port.slave, fd), fd);
        c.give_back();
        EXPECT_TRUE(same_settings(port.settings(), own))
            << "a record never read from it was applied";
        (void)close(fd);
        (void)close(not_a_terminal[1]);
    }
}

} // namespace
