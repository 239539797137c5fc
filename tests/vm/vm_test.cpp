// zuvo-test, unmodified and statically linked, runs in a QEMU guest on the
// kernel's own USB serial drivers, with zuvo-sim playing the device behind
// each emulated port. What the drivers sent to the emulated hardware shows the
// line settings for real: speed, parity and data bits that a pty never keeps.
//
// The routes: ftdi_sio with QEMU's FTDI adapter (QEMU's trace is the record);
// cdc_acm with the g_serial gadget, and ch341, cp210x, ftdi_sio and pl2303 with
// the chip player on a FunctionFS gadget, all on dummy_hcd (usbmon in the guest is the
// record, decoded in line_trace.cpp from each driver's own requests). Each
// gadget's data goes to a 16550 whose other end is zuvo-sim. Each driver has
// its own ways to get a part of this wrong: ch341 writes the rate and the line
// control as registers, cp210x turns on event-insertion mode for INPCK and
// then escapes bytes, pl2303 keeps flow control in a vendor register and
// reports line errors on its interrupt endpoint, ftdi_sio sends the rate as a
// divisor and takes the line status from the head of every bulk IN packet,
// which its chip sends only when its latency timer runs out.
//
// The rows are vm_rows.cpp's; this is the harness that boots a guest for
// each and checks what the program printed and what the drivers sent.
#include "device/protocol.h"
#include "sim/trace.h"
#include "tests/support/ci.h"
#include "tests/support/files.h"
#include "tests/support/oracle.h"
#include "tests/support/plain_sim.h"
#include "tests/support/row_name.h"
#include "tests/vm/guest_boot.h"
#include "tests/vm/line_trace.h"
#include "tests/vm/vm_rows.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// The tier's slack around the documented read time-out, as the drivers'
// records show a wait (from the set-up's requests to the restore's): the
// record's set-up may lead the program's wait by a little, and emulated USB
// adds its latency to the wait and to the restore.
constexpr double guest_early = 0.05;
constexpr double guest_late = 1.5;

// One byte on the working line: a start bit, 8 data bits, the parity bit and
// a stop bit at 38400 baud (286 us).
constexpr int byte_time_us = 1'000'000 * 11 / 38400;

// After a pulled cable every pass left fails its read at once and prints
// the reply it last had; good is the number of passes that had theirs.
std::string output_after_pull(const vm_case &c, int good)
{
    std::string out = c.out + printed::replies(0, good - 1, plain_sim::reply);
    for (int pass = good; pass < query_count; ++pass)
        out += guest_read_err + printed::res(plain_sim::reply(good - 1));
    return out;
}

// An FT232R's latency timer once the run is over, as ftdi_sio last wrote
// it: 1 ms where the flag was set before the run, the user's where one was
// written to the sysfs file, the 16 ms the driver found in the chip
// otherwise.
int timer_after_the_run(const vm_case &c)
{
    return c.low_latency_before ? 1 : c.latency_ms > 0 ? c.latency_ms : 16;
}

// The working settings as the drivers must carry them to the hardware.
line_settings working_line(route via)
{
    return {.baud = 38400,
            .data_bits = 8,
            .parity = 'E',
            .stop_bits = 1,
            .flow = row_of(via).carries_flow ? "none" : ""};
}

struct settings_seen {
    std::string tty;
    std::vector<settings_burst> bursts;
    // USB routes: the bytes on bulk OUT, with the settings in force at each.
    std::optional<std::vector<sent_byte>> sent;
    // USB routes: the other devices on its bus that received a setting or a
    // byte (an adapter plugged in again is a new device there).
    std::size_t others_on_bus = 0;
    // An FT232R's: every write of its latency timer; none for another chip.
    std::optional<std::vector<timer_setting>> timers = std::nullopt;
};

std::string describe_bursts(const std::vector<settings_burst> &bursts)
{
    std::string text;
    for (const settings_burst &burst : bursts)
        text += "\n  " + describe_line(burst.settings);
    return bursts.empty() ? " none" : text;
}

// The words that tell the guest's init what to run: the route, the ports to
// wait for, the chips to play and their faults, the signal to send.
std::string init_words(const vm_case &c)
{
    std::string ports;
    for (const adapter &a : c.adapters)
        ports += std::string(ports.empty() ? "" : ",") + a.tty;
    const route_row &via = row_of(c.via);
    std::string words = "zuvo_ports=" + ports;
    if (!c.interrupt.empty())
        words += " zuvo_interrupt=" + c.interrupt;
    if (!via.driver)
        return words + " zuvo_route=ftdi";
    if (c.line_fault)
        words += std::string(" zuvo_line_error=") + line_error_name(c.line_fault->error) + ":" +
                 std::to_string(c.line_fault->at);
    if (!via.chip)
        // The gadget's tty is relayed to the first 16550.
        return words + " zuvo_route=acm";
    // Chip N is played on gadget N and relayed to the N'th 16550.
    std::string chips;
    for (std::size_t i = 0; i < c.adapters.size(); ++i)
        chips += std::string(i == 0 ? "" : ",") + chip_name(chip_behind(c, c.adapters[i]));
    words += " zuvo_route=chip zuvo_chips=" + chips;
    if (c.paced_answer)
        words += " zuvo_pace=" + std::to_string(first_reply) + ":" + std::to_string(byte_time_us);
    if (c.pulled_after >= 0)
        words += " zuvo_unplug=" + std::to_string(first_reply + c.pulled_after);
    if (c.line_paced)
        words += " zuvo_line_pace=" + std::to_string(byte_time_us);
    if (c.latency_ms > 0)
        words += " zuvo_latency=" + std::to_string(c.latency_ms);
    if (c.low_latency_before)
        words += std::string(" zuvo_low_latency=") + c.adapters[0].tty;
    if (!c.user.empty())
        words += " zuvo_user=" + c.user;
    if (c.again)
        words += std::string(" zuvo_again=") + c.adapters[0].tty;
    return words;
}

// One guest's run: its folder, the simulators behind its ports and their
// traces, and what its init reported.
struct guest_run {
    std::string dir;
    std::vector<std::unique_ptr<simulator>> sims;
    std::vector<std::string> traces;
    guest_report report;
};

// How many guests a ratio row may boot before its bound counts as missed.
constexpr int ratio_boots = 3;

// Whether a ratio row's first run took longer than its bound allows.
bool beyond_ratio(const vm_case &c, const guest_report &report)
{
    if (!c.again || c.again->first_at_most_times <= 0)
        return false;
    const double first = report.uptime_end - report.uptime_start;
    const double second = report.again_uptime_end - report.again_uptime_start;
    return first > c.again->first_at_most_times * second;
}

// Starts a simulator per adapter, boots the guest on them and reads the
// init's report; a guest that never finished fails the test.
void run_guest(const vm_case &c, const std::string &qemu, const guest_image &image, guest_run &run)
{
    run.dir = std::string(ZUVO_VM_RUNS) + "/" + row_of(c.arch).name + "/" + c.name;
    std::filesystem::remove_all(run.dir);
    std::filesystem::create_directories(run.dir);

    for (std::size_t i = 0; i < c.adapters.size(); ++i) {
        run.sims.push_back(std::make_unique<simulator>(ZUVO_VM_SIM, c.adapters[i].sim_options));
        ASSERT_FALSE(run.sims.back()->slave().empty()) << "zuvo-sim did not get ready";
    }

    guest_boot boot = {.arch = row_of(c.arch).name,
                       .image = image,
                       .wiring = row_of(c.via).driver ? guest_wiring::gadget_uarts
                                                      : guest_wiring::ftdi_adapters,
                       .slaves = {},
                       .init_words = init_words(c),
                       .dir = run.dir};
    for (const auto &sim : run.sims)
        boot.slaves.push_back(sim->slave());
    qemu_run ran =
        run_qemu(qemu_arguments(qemu, boot), run.dir + "/console.log", std::chrono::seconds(120));
    for (std::size_t i = 0; i < run.sims.size(); ++i) {
        run.traces.push_back(run.sims[i]->finish());
        std::ofstream(run.dir + "/sim" + std::to_string(i) + ".log") << run.traces.back();
    }
    ASSERT_TRUE(ran.exited) << "guest still running after 120 s; console:\n" << ran.console;
    run.report = read_guest_report(ran.console);
    const guest_report &report = run.report;
    ASSERT_TRUE(report.error.empty()) << report.error << "\nconsole:\n" << ran.console;
    ASSERT_TRUE(report.done) << "the guest's init never finished; console:\n" << ran.console;
    std::printf("%s (%s): QEMU ran %.1f s; zuvo-test ran %.2f s in the guest (uptime %.2f to "
                "%.2f)\n",
                c.name.c_str(), row_of(c.arch).name, ran.seconds,
                report.uptime_end - report.uptime_start, report.uptime_start, report.uptime_end);
    if (c.again)
        std::printf("%s (%s): its second run ran %.2f s in the guest (uptime %.2f to %.2f)\n",
                    c.name.c_str(), row_of(c.arch).name,
                    report.again_uptime_end - report.again_uptime_start, report.again_uptime_start,
                    report.again_uptime_end);
}

// What each port's driver sent, in the order of the case's adapters: the one
// place that knows QEMU's trace of its FTDI adapters from usbmon's record of
// the USB gadgets, and which adapter sits where.
void gather_settings(const vm_case &c, const guest_run &run, std::vector<settings_seen> &seen)
{
    const route_row &via = row_of(c.via);
    std::map<std::string, std::string> ports = run.report.ports;
    if (!via.driver) {
        auto bursts = read_ftdi_bursts(whole_file(run.dir + "/qemu-trace.log").value_or(""));
        for (std::size_t i = 0; i < c.adapters.size(); ++i) {
            const std::string port = std::to_string(i + 1);
            EXPECT_EQ(ports[c.adapters[i].tty], "1-" + port)
                << c.adapters[i].tty << " is not the adapter on root port " << port;
            seen.push_back({c.adapters[i].tty, bursts[port], std::nullopt});
        }
        return;
    }
    if (!via.chip) {
        std::map<usb_place, usb_line_record> records =
            read_usb_line_records(run.report.usbmon, *via.driver);
        // The gadget is the only device in that guest with a record.
        ASSERT_EQ(records.size(), 1U) << "usbmon saw other devices than the gadget";
        const usb_line_record &record = records.begin()->second;
        seen.push_back({c.adapters[0].tty, record.bursts, record.sent});
        return;
    }
    for (std::size_t i = 0; i < c.adapters.size(); ++i) {
        // Each chip's requests as its own driver sends them.
        const usb_chip chip = chip_behind(c, c.adapters[i]);
        std::map<usb_place, usb_line_record> records =
            read_usb_line_records(run.report.usbmon, driver_of(chip));
        // "2-1" is port 1 of bus 2: dummy_hcd's controller N is bus N+1.
        const std::string &where = ports[c.adapters[i].tty];
        EXPECT_EQ(where, std::to_string(i + 1) + "-1")
            << c.adapters[i].tty << " is not the chip on gadget " << i;
        // The adapter as first plugged in has the bus's lowest address.
        const int bus = std::atoi(where.c_str());
        auto first = records.lower_bound({.bus = bus, .device = 0});
        ASSERT_TRUE(first != records.end() && first->first.bus == bus)
            << c.adapters[i].tty << ": usbmon has no record of bus " << bus;
        std::size_t others = 0;
        for (auto later = std::next(first); later != records.end() && later->first.bus == bus;
             ++later)
            ++others;
        seen.push_back({c.adapters[i].tty, first->second.bursts, first->second.sent, others,
                        chip == usb_chip::ft232r
                            ? std::optional<std::vector<timer_setting>>(first->second.timers)
                            : std::nullopt});
    }
}

// What the driver sent on the wire (USB routes), failing the test where a
// byte went before the driver had set the working line.
std::string check_wire(const vm_case &c, const settings_seen &s)
{
    std::string wire;
    int wrong = 0;
    for (const sent_byte &b : *s.sent) {
        wire.push_back(static_cast<char>(b.byte));
        if (b.settings != working_line(c.via) && wrong++ == 0)
            ADD_FAILURE() << s.tty << ": byte " << wire.size() - 1 << " went with "
                          << describe_line(b.settings);
    }
    EXPECT_EQ(wrong, 0) << s.tty << ": bytes sent with other than the working settings";
    std::printf("%s: %zu bytes on bulk OUT, %d with other settings\n", s.tty.c_str(),
                s.sent->size(), wrong);
    if (s.timers) {
        // The program's low-latency mode: ftdi_sio put the chip's timer at
        // 1 ms before the first byte went, and no reply waited for more.
        int slow = 0;
        for (const sent_byte &b : *s.sent)
            if (b.latency_ms != 1 && slow++ == 0)
                ADD_FAILURE() << s.tty << ": byte " << &b - s.sent->data()
                              << " went with the latency timer at " << b.latency_ms << " ms";
        EXPECT_EQ(slow, 0) << s.tty << ": bytes sent with the latency timer at other than 1 ms";
    }
    return wire;
}

// One port: what its device received, the settings in force at each byte on
// the wire, and the settings it had, was given and got back.
void check_port(const vm_case &c, const adapter &a, const settings_seen &s,
                const std::string &trace)
{
    std::string received = bytes_received(read_trace(trace).entries);
    const std::string sent_to_it = requests::identification + requests::queries(a.queries);
    EXPECT_EQ(received, sent_to_it) << s.tty << ": the device received other bytes";
    if (s.sent) {
        EXPECT_EQ(check_wire(c, s), sent_to_it) << s.tty << ": bulk OUT carried other bytes";
    }

    std::optional<port_use> use = read_port_use(s.bursts);
    ASSERT_TRUE(use) << s.tty << ": the drivers' record needs three settings (open, set-up, "
                     << "restore); it has" << describe_bursts(s.bursts);
    std::printf("%s: working %s; restored %s\n", s.tty.c_str(), describe_line(use->working).c_str(),
                describe_line(use->restored).c_str());
    EXPECT_EQ(use->working, working_line(c.via)) << s.tty << ": working settings";
    EXPECT_EQ(use->restored, use->before) << s.tty << ": not restored to its settings";
    EXPECT_NE(use->before, use->working) << s.tty << ": the restore shows nothing";
    if (s.timers) {
        // Given back with the settings: the timer it had, written after the
        // last byte of the run.
        ASSERT_FALSE(s.timers->empty()) << s.tty << ": ftdi_sio never wrote the latency timer";
        std::string writes;
        for (const timer_setting &t : *s.timers)
            writes += " " + std::to_string(t.ms);
        std::printf("%s: latency timer written:%s (ms)\n", s.tty.c_str(), writes.c_str());
        EXPECT_EQ(s.timers->back().ms, timer_after_the_run(c))
            << s.tty << ": the latency timer after the run; written:" << writes;
        if (!s.sent->empty() && c.low_latency_before) {
            for (const timer_setting &t : *s.timers)
                EXPECT_LT(t.time, s.sent->front().time)
                    << s.tty << ": a flag that was set before the run was changed in it";
        } else if (!s.sent->empty()) {
            EXPECT_GT(s.timers->back().time, s.sent->back().time)
                << s.tty << ": the timer was not given back after the run";
        }
    }
    if (c.silent) {
        double waited = use->restore_time - use->working_time;
        EXPECT_GE(waited, read_time_out - guest_early) << s.tty << ": rejected too soon";
        EXPECT_LE(waited, read_time_out + guest_late) << s.tty << ": rejected too late";
        std::printf("%s: rejected %.2f s after its set-up\n", s.tty.c_str(), waited);
    }
}

// A pulled cable's run: the passes up to the pull had their replies (the
// last one may have gone with the cable), each pass after it failed its
// read and they were all over soon after the pull, and the adapter came
// back at its place.
void check_pulled_run(const vm_case &c, const guest_report &report)
{
    int failed = 0;
    for (std::size_t at = report.out.find(guest_read_err); at != std::string::npos;
         at = report.out.find(guest_read_err, at + 1))
        ++failed;
    const int good = query_count - failed;
    EXPECT_GE(good, c.pulled_after - 1) << "passes before the pull lost their replies";
    EXPECT_LE(good, c.pulled_after) << "passes after the pull had replies";
    EXPECT_EQ(report.out, output_after_pull(c, good));

    ASSERT_GE(report.unplugged, 0) << "the chip player never pulled the cable";
    const double after = report.uptime_end - report.unplugged;
    // Not 3.0 s a pass: a hung-up port has nothing more to wait for.
    EXPECT_LE(after, 2.0) << "the " << failed << " passes after the pull took " << after << " s";
    std::printf("%s: %d passes had their replies; the program ended %.2f s after the pull\n",
                c.name.c_str(), good, after);

    bool back = false;
    for (const auto &[tty, where] : report.replugged) {
        back = back || where == "1-1";
        std::printf("%s: plugged in again as %s at usb %s\n", c.name.c_str(), tty.c_str(),
                    where.c_str());
    }
    EXPECT_TRUE(back) << "the adapter never came back after its pull";
    // What the kernel made of the adapter, for whoever reads the log.
    std::istringstream lines(report.dmesg);
    for (std::string line; std::getline(lines, line);)
        if (line.find("usb 1-1") != std::string::npos || line.find("cp210x") != std::string::npos ||
            line.find("ftdi_sio") != std::string::npos)
            std::printf("  dmesg: %s\n", line.c_str());
}

// The pulled port: what reached its device and its wire up to the pull, its
// working settings with nothing after them (there is no chip left to restore),
// and nothing at all for the adapter plugged in again.
void check_pulled_port(const vm_case &c, const settings_seen &s, const std::string &trace)
{
    const std::string received = bytes_received(read_trace(trace).entries);
    // The query of the pass at the pull may have reached the device or not.
    const std::string before_pull = requests::identification + requests::queries(c.pulled_after);
    EXPECT_TRUE(received == before_pull || received == before_pull + requests::queries(1))
        << s.tty << ": the device received " << received.size() << " bytes, not the "
        << before_pull.size() << " or one more up to the pull";
    const std::string wire = check_wire(c, s);
    // And one query may have gone on the wire as the cable went.
    EXPECT_TRUE(wire == received || wire == received + requests::queries(1))
        << s.tty << ": bulk OUT carried " << wire.size() << " bytes; the device received "
        << received.size();

    ASSERT_GE(s.bursts.size(), 2U) << s.tty << ": the record needs the settings at the open "
                                   << "and the working ones; it has" << describe_bursts(s.bursts);
    EXPECT_EQ(s.bursts.back().settings, working_line(c.via))
        << s.tty << ": settings went after the working ones, to a chip that was gone";
    EXPECT_EQ(s.others_on_bus, 0U)
        << s.tty << ": the adapter plugged in again received a setting or a byte";
}

class real_drivers : public testing::TestWithParam<vm_case>
{
};

TEST_P(real_drivers, run_and_line_settings)
{
    const vm_case &c = GetParam();
    const architecture_row &arch = row_of(c.arch);
    const guest_ready ready = ready_guest(ZUVO_VM_BUILDER, arch.name, arch.program, arch.player);
    if (ready.unavailable && ready.unavailable->skip)
        SKIP_OR_FAIL_TIER("vm", ready.unavailable->reason);
    ASSERT_FALSE(ready.unavailable) << ready.unavailable->reason;

    guest_run run;
    ASSERT_NO_FATAL_FAILURE(run_guest(c, ready.qemu, ready.image, run));
    // A host busy with other guests can hold the guest's processor back for
    // most of a second in either of the two runs a ratio row compares, so a
    // ratio past its bound is measured again in a fresh guest, up to a few
    // times; the bound is on the program, and a chip left at its 16 ms timer
    // is five times slower in every boot.
    for (int boot = 1; boot < ratio_boots && beyond_ratio(c, run.report); ++boot) {
        std::printf("%s: the ratio is past its bound; measured again in a fresh guest\n",
                    c.name.c_str());
        run = guest_run{};
        ASSERT_NO_FATAL_FAILURE(run_guest(c, ready.qemu, ready.image, run));
    }
    const guest_report &report = run.report;
    if (c.pulled_after >= 0) {
        check_pulled_run(c, report);
    } else {
        EXPECT_EQ(report.out, c.out);
    }
    EXPECT_EQ(report.err, c.err);
    EXPECT_EQ(report.status, c.status);
    if (c.again) {
        EXPECT_EQ(report.again_out, c.again->out);
        EXPECT_EQ(report.again_err, c.again->err);
        EXPECT_EQ(report.again_status, 0);
        const double first = report.uptime_end - report.uptime_start;
        const double second = report.again_uptime_end - report.again_uptime_start;
        std::printf("%s: first run %.2f s, second %.2f s: %.2f x\n", c.name.c_str(), first, second,
                    first / second);
        if (c.again->first_at_most_times > 0) {
            EXPECT_LE(first, c.again->first_at_most_times * second)
                << "the first run took " << first << " s, the second " << second << " s";
        }
    }
    if (c.silent) {
        // Two silent ports, each a full read time-out and not much more.
        const double ran = report.uptime_end - report.uptime_start;
        EXPECT_GE(ran, 2 * (read_time_out - guest_early));
        EXPECT_LE(ran, 2 * (read_time_out + guest_late));
    }

    std::vector<settings_seen> seen;
    ASSERT_NO_FATAL_FAILURE(gather_settings(c, run, seen));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (i == 0 && c.pulled_after >= 0)
            check_pulled_port(c, seen[i], run.traces[i]);
        else
            check_port(c, c.adapters[i], seen[i], run.traces[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, real_drivers, testing::ValuesIn(table()), by_row_name);

INSTANTIATE_TEST_SUITE_P(arm64, real_drivers,
                         testing::ValuesIn(on_architecture(architecture::arm64)), by_row_name);
INSTANTIATE_TEST_SUITE_P(armhf, real_drivers,
                         testing::ValuesIn(on_architecture(architecture::armhf)), by_row_name);

} // namespace
