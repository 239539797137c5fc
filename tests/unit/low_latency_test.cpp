// The driver's low-latency mode where there is none to set: a
// pseudo-terminal, and descriptors that are no terminal at all, refuse the
// serial record's read, and then nothing is changed, kept or given back. The
// real driver's side (ftdi_sio's timer at 1 ms for the run and back after
// it) is the vm tier's.
#include "serial/hold/low_latency.h"
#include "serial/link.h"
#include "tests/unit/pty_device.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{

// Each kind of descriptor the mode may be asked for, and the test's hold
// on it.
struct refusing_port {
    const char *what;
    int (*open_it)(pty_pair &pty);
};

int other_end_closed(pty_pair & /*pty*/)
{
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        return -1;
    (void)close(pipe_ends[1]);
    return pipe_ends[0];
}

const refusing_port refusing_ports[] = {
    {"pty_slave", [](pty_pair &pty) { return pty.slave; }},
    {"pty_master", [](pty_pair &pty) { return pty.master; }},
    {"dev_null", [](pty_pair &) { return open("/dev/null", O_RDWR | O_CLOEXEC); }},
    {"pipe", other_end_closed},
    {"closed_descriptor", [](pty_pair &) { return 1000; }},
    {"no_descriptor", [](pty_pair &) { return -1; }},
};

class low_latency_refused : public testing::TestWithParam<refusing_port>
{
  protected:
    void TearDown() override
    {
        if (port >= 0 && port != pty.slave && port != pty.master && port != 1000)
            (void)close(port);
    }

    pty_pair pty;
    int port = -1;
};

TEST_P(low_latency_refused, nothing_is_kept_and_nothing_given_back)
{
    port = GetParam().open_it(pty);
    // What the mode would read: on none of these is there a record at all.
    struct serial_struct record = {};
    if (port >= 0) {
        ASSERT_NE(ioctl(port, TIOCGSERIAL, &record), 0) << "the row needs a port without one";
    }

    set_low_latency(port);
    EXPECT_EQ(low_latency_port(), -1) << "a record that was never read is kept for the give-back";
    give_low_latency_back(port);
    EXPECT_EQ(low_latency_port(), -1);
}

INSTANTIATE_TEST_SUITE_P(ports, low_latency_refused, testing::ValuesIn(refusing_ports),
                         [](const auto &info) { return std::string(info.param.what); });

// The whole set-up and either give-back on a pseudo-terminal: its settings
// come back as they were, and no mode is left to give back on any path.
class low_latency_on_a_pty : public testing::TestWithParam<give_back_way>
{
  protected:
    void SetUp() override
    {
        put_former_settings(pty.slave);
        fd = pty.slave;
    }

    pty_pair pty;
};

TEST_P(low_latency_on_a_pty, the_link_changes_only_its_settings)
{
    setup_port();
    EXPECT_EQ(low_latency_port(), -1);

    GetParam().give_back();
    EXPECT_EQ(low_latency_port(), -1);
    EXPECT_TRUE(same_settings(pty.settings(), former_settings()))
        << "restored: " << termios_text(pty.settings());
}

INSTANTIATE_TEST_SUITE_P(give_back, low_latency_on_a_pty, testing::ValuesIn(give_back_ways),
                         [](const auto &info) { return std::string(info.param.what); });

} // namespace
