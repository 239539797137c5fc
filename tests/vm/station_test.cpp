// A station checked without the device, in a guest: two CP2102s, or two
// FT232Rs, on dummy_hcd whose UARTs are joined as by a null-modem cable (the
// chip player's cable, which gives a byte the parity or framing error the two
// ends' settings make). zuvo-sim --port plays the device on ttyUSB1; the
// unmodified zuvo-test finds it through ttyUSB0, the station's adapter, and
// runs as it would with the device. Both sides' requests are in usbmon's
// record; through FT232Rs both programs put the chip's latency timer at 1 ms
// for their run and give it back.
#include "sim/station_report.h"
#include "sim/trace.h"
#include "tests/support/ci.h"
#include "tests/support/oracle.h"
#include "tests/support/plain_sim.h"
#include "tests/support/row_name.h"
#include "tests/vm/guest_boot.h"
#include "tests/vm/line_trace.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

namespace
{

struct station_row {
    const char *name;
    usb_chip chip;
    const char *arch;
    const char *program;
    const char *player;
    const char *sim;
    // What ends zuvo-sim once zuvo-test is done: SIGTERM, after which it
    // reports, or another ending signal, after which it only gives the port
    // back (its signal path).
    int sim_signal = SIGTERM;
};

const line_settings working = {
    .baud = 38400, .data_bits = 8, .parity = 'E', .stop_bits = 1, .flow = "none"};

// One end's use of its port, from usbmon's record of its chip: the working
// line on every byte it sent, and its former settings given back; on an
// FT232R, the latency timer at 1 ms on every byte and the 16 ms it had
// written back after the last one.
void check_end(const std::map<usb_place, usb_line_record> &records, int bus, const char *tty,
               usb_chip chip)
{
    auto first = records.lower_bound({.bus = bus, .device = 0});
    ASSERT_TRUE(first != records.end() && first->first.bus == bus)
        << tty << ": usbmon has no record of bus " << bus;
    const usb_line_record &record = first->second;
    int wrong = 0;
    for (const sent_byte &b : record.sent)
        wrong += b.settings != working;
    EXPECT_EQ(wrong, 0) << tty << ": bytes sent with other than the working settings";
    const std::optional<port_use> use = read_port_use(record.bursts);
    ASSERT_TRUE(use) << tty << ": fewer than three settings (open, set-up, restore)";
    EXPECT_EQ(use->working, working) << tty << ": working settings";
    EXPECT_EQ(use->restored, use->before) << tty << ": not restored to its settings";
    std::printf("%s: %zu bytes on bulk OUT; working %s; restored %s\n", tty, record.sent.size(),
                describe_line(use->working).c_str(), describe_line(use->restored).c_str());
    if (chip != usb_chip::ft232r)
        return;
    int slow = 0;
    for (const sent_byte &b : record.sent)
        if (b.latency_ms != 1)
            ++slow;
    EXPECT_EQ(slow, 0) << tty << ": bytes sent with the latency timer at other than 1 ms";
    ASSERT_FALSE(record.timers.empty()) << tty << ": ftdi_sio never wrote the latency timer";
    ASSERT_FALSE(record.sent.empty()) << tty << ": nothing went on bulk OUT";
    EXPECT_EQ(record.timers.back().ms, 16) << tty << ": the latency timer after the run";
    EXPECT_GT(record.timers.back().time, record.sent.back().time)
        << tty << ": the timer was not given back after the run";
    std::string writes;
    for (const timer_setting &t : record.timers)
        writes += " " + std::to_string(t.ms);
    std::printf("%s: latency timer written:%s (ms)\n", tty, writes.c_str());
}

// The guest with the station on its cable: zuvo-sim --port on ttyUSB1,
// zuvo-test on ttyUSB0, and more_words for the guest's init; what the init
// reported. Skips or fails the test where the guest cannot run.
void run_station(const station_row &row, const std::string &more_words, guest_report &report)
{
    const guest_ready ready =
        ready_guest(ZUVO_VM_BUILDER, row.arch, row.program, row.player, row.sim);
    if (ready.unavailable && ready.unavailable->skip)
        SKIP_OR_FAIL_TIER("vm", ready.unavailable->reason);
    ASSERT_FALSE(ready.unavailable) << ready.unavailable->reason;

    const std::string dir = std::string(ZUVO_VM_RUNS) + "/" + row.arch + "/" + row.name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const guest_boot boot = {.arch = row.arch,
                             .image = ready.image,
                             .wiring = guest_wiring::gadget_uarts,
                             .slaves = {},
                             .init_words = "zuvo_ports=ttyUSB0,ttyUSB1 zuvo_route=chip "
                                           "zuvo_chips=" +
                                           std::string(chip_name(row.chip)) + "," +
                                           chip_name(row.chip) +
                                           " zuvo_cable=yes zuvo_station=ttyUSB1"
                                           " zuvo_station_signal=" +
                                           sigabbrev_np(row.sim_signal) + more_words,
                             .dir = dir};
    const qemu_run ran =
        run_qemu(qemu_arguments(ready.qemu, boot), dir + "/console.log", std::chrono::seconds(120));
    ASSERT_TRUE(ran.exited) << "guest still running after 120 s; console:\n" << ran.console;
    report = read_guest_report(ran.console);
    ASSERT_TRUE(report.error.empty()) << report.error << "\nconsole:\n" << ran.console;
    ASSERT_TRUE(report.done) << "the guest's init never finished; console:\n" << ran.console;
    std::printf("QEMU ran %.1f s; zuvo-test ran %.2f s in the guest\n", ran.seconds,
                report.uptime_end - report.uptime_start);
}

// What the station's side of every cable row sees: exactly the run it has
// with the device on ttyUSB0.
void expect_station_side(const guest_report &report)
{
    EXPECT_EQ(report.out, printed::opened("/dev/ttyUSB0") + plain_sim::whole_run());
    EXPECT_EQ(report.err, printed::found(plain_sim::version()));
    EXPECT_EQ(report.status, 0);
}

// zuvo-sim's report of a run on the line as the station's end set it, from
// the line on: the errors line and what follows it.
std::string sim_report(const std::string &from_the_errors_line)
{
    return "/dev/ttyUSB1\n"
           "received: 257 bytes\n"
           "line: 38400 baud, 8 data bits, even parity, 1 stop bit, no "
           "flow control, raw, no echo, a read waits for 1 byte\n" +
           from_the_errors_line;
}

class station_on_a_cable : public testing::TestWithParam<station_row>
{
};

TEST_P(station_on_a_cable, whole_run_and_a_clean_report)
{
    const station_row &row = GetParam();
    guest_report report;
    run_station(row, "", report);
    if (IsSkipped() || HasFatalFailure())
        return;

    expect_station_side(report);

    // The simulator's side: its port, then its report of one whole, clean run
    // on the line as the station's end set it; ended by another signal, no
    // report, and the signal's status.
    if (row.sim_signal == SIGTERM) {
        EXPECT_EQ(report.sim_out, sim_report("errors: none\n"
                                             "verdict: one whole, clean run: the station works\n"));
        EXPECT_EQ(report.sim_status, exit_clean_run);
    } else {
        EXPECT_EQ(report.sim_out, "/dev/ttyUSB1\n");
        EXPECT_EQ(report.sim_status, 128 + row.sim_signal);
    }
    EXPECT_EQ(report.sim_err, "");

    // dummy_hcd's controller N is bus N+1: ttyUSB0 the station's, ttyUSB1 the
    // simulator's.
    EXPECT_EQ(report.ports.at("ttyUSB0"), "1-1");
    EXPECT_EQ(report.ports.at("ttyUSB1"), "2-1");
    const auto records = read_usb_line_records(
        report.usbmon, row.chip == usb_chip::ft232r ? usb_driver::ftdi_sio : usb_driver::cp210x);
    check_end(records, 1, "ttyUSB0", row.chip);
    check_end(records, 2, "ttyUSB1", row.chip);
}

const char *const row_name = "zuvo_sim_on_ttyUSB1_through_a_cp2102_null_modem_cable";
const char *const ft232r_row_name = "zuvo_sim_on_ttyUSB1_through_an_ft232r_null_modem_cable";
const char *const ft232r_signal_row_name =
    "zuvo_sim_ended_by_sigusr1_gives_its_ft232r_settings_and_timer_back";

INSTANTIATE_TEST_SUITE_P(cases, station_on_a_cable,
                         testing::Values(station_row{.name = row_name,
                                                     .chip = usb_chip::cp2102,
                                                     .arch = "amd64",
                                                     .program = ZUVO_VM_PROGRAM,
                                                     .player = ZUVO_VM_PLAYER,
                                                     .sim = ZUVO_VM_SIM_STATIC},
                                         station_row{.name = ft232r_row_name,
                                                     .chip = usb_chip::ft232r,
                                                     .arch = "amd64",
                                                     .program = ZUVO_VM_PROGRAM,
                                                     .player = ZUVO_VM_PLAYER,
                                                     .sim = ZUVO_VM_SIM_STATIC},
                                         station_row{.name = ft232r_signal_row_name,
                                                     .chip = usb_chip::ft232r,
                                                     .arch = "amd64",
                                                     .program = ZUVO_VM_PROGRAM,
                                                     .player = ZUVO_VM_PLAYER,
                                                     .sim = ZUVO_VM_SIM_STATIC,
                                                     .sim_signal = SIGUSR1}),
                         by_row_name);
// The same row in the ARM guests.
INSTANTIATE_TEST_SUITE_P(arm64, station_on_a_cable,
                         testing::Values(station_row{.name = row_name,
                                                     .chip = usb_chip::cp2102,
                                                     .arch = "arm64",
                                                     .program = ZUVO_VM_ARM64_PROGRAM,
                                                     .player = ZUVO_VM_ARM64_PLAYER,
                                                     .sim = ZUVO_VM_ARM64_SIM},
                                         station_row{.name = ft232r_row_name,
                                                     .chip = usb_chip::ft232r,
                                                     .arch = "arm64",
                                                     .program = ZUVO_VM_ARM64_PROGRAM,
                                                     .player = ZUVO_VM_ARM64_PLAYER,
                                                     .sim = ZUVO_VM_ARM64_SIM},
                                         station_row{.name = ft232r_signal_row_name,
                                                     .chip = usb_chip::ft232r,
                                                     .arch = "arm64",
                                                     .program = ZUVO_VM_ARM64_PROGRAM,
                                                     .player = ZUVO_VM_ARM64_PLAYER,
                                                     .sim = ZUVO_VM_ARM64_SIM,
                                                     .sim_signal = SIGUSR1}),
                         by_row_name);
INSTANTIATE_TEST_SUITE_P(armhf, station_on_a_cable,
                         testing::Values(station_row{.name = row_name,
                                                     .chip = usb_chip::cp2102,
                                                     .arch = "armhf",
                                                     .program = ZUVO_VM_ARMHF_PROGRAM,
                                                     .player = ZUVO_VM_ARMHF_PLAYER,
                                                     .sim = ZUVO_VM_ARMHF_SIM},
                                         station_row{.name = ft232r_row_name,
                                                     .chip = usb_chip::ft232r,
                                                     .arch = "armhf",
                                                     .program = ZUVO_VM_ARMHF_PROGRAM,
                                                     .player = ZUVO_VM_ARMHF_PLAYER,
                                                     .sim = ZUVO_VM_ARMHF_SIM},
                                         station_row{.name = ft232r_signal_row_name,
                                                     .chip = usb_chip::ft232r,
                                                     .arch = "armhf",
                                                     .program = ZUVO_VM_ARMHF_PROGRAM,
                                                     .player = ZUVO_VM_ARMHF_PLAYER,
                                                     .sim = ZUVO_VM_ARMHF_SIM,
                                                     .sim_signal = SIGUSR1}),
                         by_row_name);

// A byte the station sent that reached the simulator's chip damaged: the
// chip tells its driver of it in its own way (cp210x's line status event,
// an FT232R packet's line status), and the driver counts it by its kind, so
// zuvo-sim's report names the kind. The second byte (the first query) is
// the damaged one; it still comes as its data bits say and is answered, so
// the station's run is whole.
struct line_error_row {
    const char *name;
    usb_chip chip;
    line_error error;
};

const line_error_row line_error_rows[] = {
    {.name = "parity_error_through_a_cp2102_is_counted_as_one",
     .chip = usb_chip::cp2102,
     .error = line_error::parity},
    {.name = "framing_error_through_a_cp2102_is_counted_as_one",
     .chip = usb_chip::cp2102,
     .error = line_error::framing},
    {.name = "parity_error_through_an_ft232r_is_counted_as_one",
     .chip = usb_chip::ft232r,
     .error = line_error::parity},
    {.name = "framing_error_through_an_ft232r_is_counted_as_one",
     .chip = usb_chip::ft232r,
     .error = line_error::framing},
};

// The report's errors line and its meaning, for one byte of 257 damaged.
std::string one_error_reported(line_error error)
{
    if (error == line_error::parity)
        return "errors: 1 parity error, 0 framing errors, 0 breaks, 0 overruns\n"
               "1 of 257 bytes came with a parity error: the other side does not send even "
               "parity at 38400 baud\n";
    return "errors: 0 parity errors, 1 framing error, 0 breaks, 0 overruns\n"
           "1 of 257 bytes came with a framing error: the other side does not send at "
           "38400 baud, or not 8 data bits, even parity and 1 stop bit\n";
}

void PrintTo(const line_error_row &row, std::ostream *out)
{
    *out << row.name;
}

class station_line_error : public testing::TestWithParam<line_error_row>
{
};

TEST_P(station_line_error, is_reported_by_its_kind)
{
    const line_error_row &row = GetParam();
    const station_row station = {.name = row.name,
                                 .chip = row.chip,
                                 .arch = "amd64",
                                 .program = ZUVO_VM_PROGRAM,
                                 .player = ZUVO_VM_PLAYER,
                                 .sim = ZUVO_VM_SIM_STATIC};
    guest_report report;
    run_station(station,
                std::string(" zuvo_line_error_gadget=1 zuvo_line_error=") +
                    line_error_name(row.error) + ":1",
                report);
    if (IsSkipped() || HasFatalFailure())
        return;

    expect_station_side(report);
    EXPECT_EQ(report.sim_out, sim_report(one_error_reported(row.error) + "verdict: line errors\n"));
    EXPECT_EQ(report.sim_status, exit_line_errors);
    EXPECT_EQ(report.sim_err, "");
}

INSTANTIATE_TEST_SUITE_P(cases, station_line_error, testing::ValuesIn(line_error_rows),
                         by_row_name);

// A port whose carrier is down and whose CLOCAL is clear, on a driver that
// tells the carrier (ch341; cp210x and ftdi_sio take it as always up): an
// ordinary blocking open of it waits for the carrier. zuvo-sim --port opens
// without waiting and prints its port at once; zuvo-test's open is an
// ordinary blocking one, and waits as any such open does, until a signal
// ends it with nothing of the port changed and nothing sent.
struct carrier_row {
    const char *name;
    bool station; // zuvo-sim --port on the port; otherwise zuvo-test alone
};

const carrier_row carrier_rows[] = {
    {.name = "zuvo_sim_on_a_ch340_without_carrier_and_clocal_prints_its_port_at_once",
     .station = true},
    {.name = "zuvo_test_on_a_ch340_without_carrier_and_clocal_waits_in_its_open_until_sigterm",
     .station = false},
};

class port_without_carrier : public testing::TestWithParam<carrier_row>
{
};

// The time the guest gives zuvo-test in its open before it sends SIGTERM.
constexpr int open_wait_seconds = 3;

TEST_P(port_without_carrier, is_opened_as_the_man_pages_say)
{
    const carrier_row &row = GetParam();
    const guest_ready ready =
        ready_guest(ZUVO_VM_BUILDER, "amd64", ZUVO_VM_PROGRAM, ZUVO_VM_PLAYER, ZUVO_VM_SIM_STATIC);
    if (ready.unavailable && ready.unavailable->skip)
        SKIP_OR_FAIL_TIER("vm", ready.unavailable->reason);
    ASSERT_FALSE(ready.unavailable) << ready.unavailable->reason;

    const std::string dir = std::string(ZUVO_VM_RUNS) + "/amd64/" + row.name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The device behind the chip's UART: what a program on the port sends
    // reaches it.
    simulator device(ZUVO_VM_SIM, {});
    ASSERT_FALSE(device.slave().empty()) << "zuvo-sim did not get ready";
    std::string words = "zuvo_ports=ttyUSB0 zuvo_route=chip zuvo_chips=ch340 "
                        "zuvo_no_carrier=ttyUSB0";
    words += row.station ? std::string(" zuvo_station=ttyUSB0")
                         : " zuvo_interrupt=TERM:@" + std::to_string(open_wait_seconds);
    const guest_boot boot = {.arch = "amd64",
                             .image = ready.image,
                             .wiring = guest_wiring::gadget_uarts,
                             .slaves = {device.slave()},
                             .init_words = words,
                             .dir = dir};
    const qemu_run ran =
        run_qemu(qemu_arguments(ready.qemu, boot), dir + "/console.log", std::chrono::seconds(120));
    const std::string trace = device.finish();
    std::ofstream(dir + "/sim0.log") << trace;
    ASSERT_TRUE(ran.exited) << "guest still running after 120 s; console:\n" << ran.console;
    const guest_report report = read_guest_report(ran.console);
    ASSERT_TRUE(report.error.empty()) << report.error << "\nconsole:\n" << ran.console;
    ASSERT_TRUE(report.done) << "the guest's init never finished; console:\n" << ran.console;
    const double ran_for = report.uptime_end - report.uptime_start;
    std::printf("QEMU ran %.1f s; zuvo-test ran %.2f s in the guest\n", ran.seconds, ran_for);

    if (row.station) {
        // Its port at once (the guest waits for it 30 s at most), then its
        // report of a run that never came; zuvo-test finds the port held.
        EXPECT_EQ(report.sim_out.substr(0, report.sim_out.find('\n') + 1), "/dev/ttyUSB0\n");
        EXPECT_NE(report.sim_out.find("\nverdict: no whole run\n"), std::string::npos)
            << report.sim_out;
        EXPECT_EQ(report.sim_status, exit_no_whole_run);
        EXPECT_EQ(report.sim_err, "");
        EXPECT_EQ(report.out, "");
        EXPECT_EQ(report.err, printed::error_opening("/dev/ttyUSB0") +
                                  printed::error_opening("/dev/ttyUSB1") +
                                  printed::error_opening("/dev/ttyACM0") +
                                  printed::error_opening("/dev/ttyACM1") + printed::open_failed);
        EXPECT_EQ(report.status, 1);
    } else {
        // Still in its open when the signal came: nothing printed, nothing
        // sent, ended by the signal.
        EXPECT_GE(ran_for, open_wait_seconds - 0.5) << "zuvo-test did not wait in its open";
        EXPECT_EQ(report.out, "");
        EXPECT_EQ(report.err, "");
        EXPECT_EQ(report.status, 128 + SIGTERM);
    }
    EXPECT_EQ(bytes_received(read_trace(trace).entries), "") << "the device received bytes";
}

INSTANTIATE_TEST_SUITE_P(cases, port_without_carrier, testing::ValuesIn(carrier_rows), by_row_name);

} // namespace
