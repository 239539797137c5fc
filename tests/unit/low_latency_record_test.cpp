// The driver's low-latency mode against a serial record of the test's own
// (the record double, tests/support/serial_record_double.cpp, linked in): a
// pseudo-terminal then answers TIOCGSERIAL and TIOCSSERIAL as a driver with
// a record does, and every call the hold, the set-up and the give-back make
// is logged.
// The real driver's side (ftdi_sio's timer) is the vm tier's.
#include "device/discovery.h"
#include "serial/hold/low_latency.h"
#include "serial/hold/port_hold.h"
#include "serial/link.h"
#include "tests/support/row_name.h"
#include "tests/support/serial_records.h"
#include "tests/support/temporary_folder.h"
#include "tests/unit/pty_device.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace
{

// The double reads its folder from the environment at every call: each test
// names a fresh one.
class record_folder : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder_.path.empty());
        ASSERT_EQ(setenv("ZUVO_SERIAL_RECORDS", folder_.path.c_str(), 1), 0);
    }
    void TearDown() override
    {
        (void)unsetenv("ZUVO_SERIAL_RECORDS");
    }

    // The port's record as the run left it, and the sets it was given.
    void expect_record(const pty_pair &pty, const struct serial_struct &wanted,
                       const std::vector<std::string> &sets_wanted) const
    {
        std::optional<struct serial_struct> now = records.now(pty.slave_path);
        ASSERT_TRUE(now.has_value()) << "the record is gone";
        EXPECT_EQ(record_line(*now), record_line(wanted));
        EXPECT_EQ(sets_in(records.log(pty.slave_path)), sets_wanted);
    }

    temporary_folder folder_{"zuvo-unit-records"};
    serial_records records{folder_.path};
};

std::string set_line(const struct serial_struct &record)
{
    return "set " + record_line(record);
}

class low_latency_record : public record_folder, public ::testing::WithParamInterface<give_back_way>
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(record_folder::SetUp());
        put_former_settings(pty.slave);
        fd = pty.slave;
    }

    // The port held as discovery holds it.
    void hold()
    {
        ASSERT_EQ(hold_port(pty.slave, look_at_lock(pty.slave_path.c_str())).result,
                  hold_result::ok);
    }
    // Then set up.
    void hold_and_set_up()
    {
        ASSERT_NO_FATAL_FAILURE(hold());
        setup_port();
    }

    pty_pair pty;
};

// The run's one change beyond the termios record is the flag: every other
// field and flag stays, and the record as found comes back field for field,
// by the restore and by the signal path alike.
TEST_P(low_latency_record, the_flag_alone_is_set_and_the_record_comes_back_field_for_field)
{
    const struct serial_struct found = distinctive_record(1);
    ASSERT_TRUE(records.place(pty.slave_path, {.start = found}));

    ASSERT_NO_FATAL_FAILURE(hold_and_set_up());
    ASSERT_NO_FATAL_FAILURE(expect_record(pty, with_flag(found), {set_line(with_flag(found))}));
    EXPECT_EQ(low_latency_port(), pty.slave);

    GetParam().give_back();
    expect_record(pty, found, {set_line(with_flag(found)), set_line(found)});
    EXPECT_EQ(low_latency_port(), -1);

    // Given back once: a second give-back changes nothing more.
    GetParam().give_back();
    expect_record(pty, found, {set_line(with_flag(found)), set_line(found)});
}

// Set by a udev rule or setserial: wanted so after the run too.
TEST_P(low_latency_record, a_flag_already_set_is_left_alone)
{
    const struct serial_struct found = with_flag(distinctive_record(2));
    ASSERT_TRUE(records.place(pty.slave_path, {.start = found}));

    ASSERT_NO_FATAL_FAILURE(hold_and_set_up());
    EXPECT_EQ(low_latency_port(), -1);
    GetParam().give_back();
    expect_record(pty, found, {});
}

// A failure of either call changes nothing, and nothing is given back.
TEST_P(low_latency_record, a_refused_read_changes_nothing)
{
    const struct serial_struct found = distinctive_record(3);
    ASSERT_TRUE(records.place(pty.slave_path, {.start = found, .refuse_get = true}));

    ASSERT_NO_FATAL_FAILURE(hold_and_set_up());
    EXPECT_EQ(low_latency_port(), -1);
    GetParam().give_back();
    expect_record(pty, found, {});
    EXPECT_EQ(records.log(pty.slave_path), std::vector<std::string>{"get refused"});
}

TEST_P(low_latency_record, a_refused_set_changes_nothing_and_nothing_is_given_back)
{
    const struct serial_struct found = distinctive_record(4);
    ASSERT_TRUE(records.place(pty.slave_path, {.start = found, .refuse_set = true}));

    ASSERT_NO_FATAL_FAILURE(hold_and_set_up());
    EXPECT_EQ(low_latency_port(), -1);
    GetParam().give_back();
    expect_record(pty, found, {"set refused " + record_line(with_flag(found))});
}

// The flag is the hold's: set once nobody else can open the port, before
// the set-up has read or changed anything of it, so the port meets it in
// exclusive mode and with its former settings.
TEST_P(low_latency_record, is_set_by_the_hold_before_the_set_up)
{
    const struct serial_struct found = distinctive_record(7);
    ASSERT_TRUE(records.place(pty.slave_path, {.start = found}));
    struct termios former;
    ASSERT_EQ(tcgetattr(pty.slave, &former), 0);

    ASSERT_NO_FATAL_FAILURE(hold());
    EXPECT_EQ(low_latency_port(), pty.slave) << "the hold did not set the flag";
    std::vector<std::string> log = records.log(pty.slave_path);
    ASSERT_EQ(sets_in(log), std::vector<std::string>{set_line(with_flag(found))});
    // qemu-user does not pass the exclusive mode's query on (held_port's
    // rows): the double logs it unknown there.
#ifndef ZUVO_EMULATED
    EXPECT_EQ(port_before_last_set(log), port_line(1, former.c_cflag))
        << "the port as the flag was set";
#endif

    setup_port();
    GetParam().give_back();
    expect_record(pty, found, {set_line(with_flag(found)), set_line(found)});
}

INSTANTIATE_TEST_SUITE_P(give_back, low_latency_record, ::testing::ValuesIn(give_back_ways),
                         [](const auto &info) { return std::string(info.param.what); });

// A port another program holds is refused with nothing of it read or
// changed: its record is never even asked for.
struct held_record_case {
    const char *name;
    int (*hold)(const pty_pair &pty); // another program's descriptor
};

const held_record_case held_record_cases[] = {
    {"locked_with_flock", locked_by_another},
#ifndef ZUVO_EMULATED
    {"in_exclusive_mode", exclusive_by_another},
#endif
};

void PrintTo(const held_record_case &c, std::ostream *out)
{
    *out << c.name;
}

class held_ports_record : public record_folder,
                          public ::testing::WithParamInterface<held_record_case>
{
};

TEST_P(held_ports_record, is_never_read)
{
    pty_pair pty;
    const struct serial_struct found = distinctive_record(8);
    ASSERT_TRUE(records.place(pty.slave_path, {.start = found}));
    int held = GetParam().hold(pty);
    ASSERT_GE(held, 0);
    int port = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(port, 0);

    EXPECT_NE(hold_port(port, look_at_lock(pty.slave_path.c_str())).result, hold_result::ok);
    EXPECT_EQ(low_latency_port(), -1);
    close(port);
    (void)ioctl(held, TIOCNXCL);
    close(held);
    expect_record(pty, found, {});
    EXPECT_EQ(records.log(pty.slave_path), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(another_programs, held_ports_record,
                         ::testing::ValuesIn(held_record_cases), by_row_name);

// A candidate that answers wrongly gets its record back as it is closed; the
// next port, opened at the same descriptor number, is never given it, whether
// its own record could not be read or needed no change.
struct next_port_case {
    const char *name;
    serial_record_plan next;
};

const next_port_case next_port_cases[] = {
    {"whose_record_cannot_be_read", {.start = distinctive_record(6), .refuse_get = true}},
    {"whose_flag_is_already_set", {.start = with_flag(distinctive_record(6))}},
};

void PrintTo(const next_port_case &c, std::ostream *out)
{
    *out << c.name;
}

class rejected_candidates_record : public record_folder,
                                   public ::testing::WithParamInterface<next_port_case>
{
};

TEST_P(rejected_candidates_record, never_reaches_the_next_port)
{
    const next_port_case &c = GetParam();
    pty_pair rejected;
    pty_pair next;
    put_former_settings(rejected.slave);
    put_former_settings(next.slave);
    const struct serial_struct first = distinctive_record(5);
    ASSERT_TRUE(records.place(rejected.slave_path, {.start = first}));
    ASSERT_TRUE(records.place(next.slave_path, c.next));

    int rejected_at = -2;
    int found = -2;
    {
        fake_device wrong(rejected, {.identify_reply = "dzu123"});
        fake_device right(next, {});
        (void)capture_output([&] {
            EXPECT_EQ(search_zuvo(rejected.slave_path.c_str()), -1);
            rejected_at = fd;
            found = search_zuvo(next.slave_path.c_str());
        });
        ASSERT_GE(found, 0) << "the next port was not taken";
        ASSERT_EQ(found, rejected_at) << "the row needs both ports at one descriptor number";
        close_zuvo();
        close(found);
    }

    expect_record(rejected, first, {set_line(with_flag(first)), set_line(first)});
    expect_record(next, c.next.start, {});
}

INSTANTIATE_TEST_SUITE_P(next_port, rejected_candidates_record,
                         ::testing::ValuesIn(next_port_cases), by_row_name);

} // namespace
