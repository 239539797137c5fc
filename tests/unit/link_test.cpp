// The serial link against a pseudo-terminal: the test holds the master side.
#include "serial/link.h"
#include "tests/unit/pty_device.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace
{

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
    EXPECT_GE(seconds, 2.9);
    EXPECT_LT(seconds, 4.0);
}

TEST_F(link_test, short_read_returns_at_once_and_keeps_rest_of_buffer)
{
    setup_port();
    ASSERT_EQ(write(pty.master, "12", 2), 2);
    wait_for_input();

    unsigned char buffer[5] = {'v', 'w', 'x', 'y', 'z'};
    int result = 0;
    captured_output output;
    double seconds =
        seconds_taken([&] { output = capture_output([&] { result = read_bytes(5, buffer); }); });

    EXPECT_EQ(result, read_short);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 5), "12xyz");
    EXPECT_EQ(output.out, printed::read_err(pty.slave));
    EXPECT_LT(seconds, 1.0);
}

TEST_F(link_test, read_that_meets_its_count_prints_nothing)
{
    setup_port();
    ASSERT_EQ(write(pty.master, "hello", 5), 5);
    wait_for_input();

    unsigned char buffer[5] = {};
    captured_output output = capture_output([&] { EXPECT_EQ(read_bytes(5, buffer), read_ok); });
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 5), "hello");
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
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

} // namespace

// The rule a signal handler follows: give the port its former settings back
// only while it is set up and not yet restored, and only with the record read
// from that very port. Each case prepares the link and says what the port
// must show after the handler's restore.
TEST(restore_if_set_up, restores_only_a_port_set_up_and_not_yet_restored)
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
        restore_if_set_up();
        EXPECT_TRUE(same_settings(port.settings(), expected)) << c.what;
        // A second signal finds nothing left to do.
        (void)tcsetattr(port.slave, TCSANOW, &newtio);
        struct termios now = port.settings();
        restore_if_set_up();
        EXPECT_TRUE(same_settings(port.settings(), now)) << c.what << ", called again";
    }
}
