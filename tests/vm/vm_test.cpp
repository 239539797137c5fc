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
#include "device/protocol.h"
#include "sim/trace.h"
#include "tests/support/ci.h"
#include "tests/support/files.h"
#include "tests/support/oracle.h"
#include "tests/support/plain_sim.h"
#include "tests/support/row_name.h"
#include "tests/vm/guest_boot.h"
#include "tests/vm/line_trace.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace
{

// ftdi: QEMU's emulated FTDI adapters on xHCI, ftdi_sio. acm: the g_serial
// gadget on dummy_hcd, cdc_acm. The chips: a chip player on a FunctionFS
// gadget on dummy_hcd, the chip's own kernel driver (ch341, cp210x, ftdi_sio,
// pl2303): an FT232R so is a second FTDI route, one that frames its bytes as
// the chip does. Every USB gadget's far end is a 16550 whose other end is
// zuvo-sim.
enum class route { ftdi, acm, ch340, cp2102, ft232r, pl2303ta, pl2303g };

struct route_row {
    route via;
    // The chip the player plays; none where QEMU's adapter or g_serial is
    // the device.
    std::optional<usb_chip> chip;
    // Whose control requests usbmon records; none on the FTDI route, whose
    // record is QEMU's trace.
    std::optional<usb_driver> driver;
    // Whether the driver sends its device a flow control setting at all:
    // cdc_acm's line coding has no field for one, and ch341 sends its chip
    // none.
    bool carries_flow;
};

const route_row routes[] = {
    {.via = route::ftdi, .chip = std::nullopt, .driver = std::nullopt, .carries_flow = true},
    {.via = route::acm, .chip = std::nullopt, .driver = usb_driver::cdc_acm, .carries_flow = false},
    {.via = route::ch340,
     .chip = usb_chip::ch340,
     .driver = usb_driver::ch341,
     .carries_flow = false},
    {.via = route::cp2102,
     .chip = usb_chip::cp2102,
     .driver = usb_driver::cp210x,
     .carries_flow = true},
    {.via = route::ft232r,
     .chip = usb_chip::ft232r,
     .driver = usb_driver::ftdi_sio,
     .carries_flow = true},
    {.via = route::pl2303ta,
     .chip = usb_chip::pl2303ta,
     .driver = usb_driver::pl2303,
     .carries_flow = true},
    {.via = route::pl2303g,
     .chip = usb_chip::pl2303g,
     .driver = usb_driver::pl2303,
     .carries_flow = true},
};

const route_row &row_of(route via)
{
    for (const route_row &row : routes)
        if (row.via == via)
            return row;
    throw std::logic_error("a route without its row");
}

// The guest's architecture: the same routes in an x86 PC, and in QEMU's
// virt machine with a 64-bit and a 32-bit ARM kernel, each with the program
// and the chip player built for it.
enum class architecture { amd64, arm64, armhf };

// The emulated machine is guest_boot.cpp's (machine_of); these are the programs
// built for it.
struct architecture_row {
    architecture arch;
    // Debian's name, which also picks the kernel package and the machine.
    const char *name;
    const char *program;
    const char *player;
    // Where the cross build found no compiler, the package that has it.
    const char *cross_package;
};

const architecture_row architectures[] = {
    {.arch = architecture::amd64,
     .name = "amd64",
     .program = ZUVO_VM_PROGRAM,
     .player = ZUVO_VM_PLAYER,
     .cross_package = nullptr},
    {.arch = architecture::arm64,
     .name = "arm64",
     .program = ZUVO_VM_ARM64_PROGRAM,
     .player = ZUVO_VM_ARM64_PLAYER,
     .cross_package = "crossbuild-essential-arm64"},
    {.arch = architecture::armhf,
     .name = "armhf",
     .program = ZUVO_VM_ARMHF_PROGRAM,
     .player = ZUVO_VM_ARMHF_PLAYER,
     .cross_package = "crossbuild-essential-armhf"},
};

const architecture_row &row_of(architecture arch)
{
    for (const architecture_row &row : architectures)
        if (row.arch == arch)
            return row;
    throw std::logic_error("an architecture without its row");
}

// One emulated port: the name the guest gives it and the simulator behind it.
struct adapter {
    const char *tty;
    std::vector<std::string> sim_options;
    // Query requests the device must have received.
    int queries;
    // Chip routes: the chip played for this port where it is not the route's.
    std::optional<usb_chip> chip = std::nullopt;
};

// zuvo-test's second run in the same guest, with the first port held by a
// lock file of a live process, so that it runs on the next one: what it
// prints, and how long the first run may take at most, as a multiple of this
// one (0 for no bound). Taken in one guest, the ratio leaves out the load of
// the machine that runs it.
struct second_run {
    std::string out;
    std::string err;
    double first_at_most_times = 0;
};

// A byte that a chip receives with a line error: which one, and the error.
struct faulty_byte {
    int at;
    line_error error;
};

struct vm_case {
    std::string name;
    route via;
    std::vector<adapter> adapters;
    std::string out;
    std::string err;
    int status = 0;
    // Every adapter stays silent, so each probe waits out the read time-out.
    bool silent = false;
    // "SIG:N": the guest sends SIG to the program once it printed N lines.
    std::string interrupt = {};
    // Chip and gadget routes: the byte from the first device (counted from
    // 0) that the chip receives with a line error, or in whose place a break
    // comes (the gadget's only one); none for none.
    std::optional<faulty_byte> line_fault = std::nullopt;
    // Chip routes: the first device's identification answer and version text
    // reach the driver one transfer per byte, at the line's pace.
    bool paced_answer = false;
    // Chip routes: the first adapter's cable is pulled once its device's
    // answer and this many replies went to the driver, and plugged in again
    // a moment later; -1 for none. The case's output is then the output up
    // to the pull.
    int pulled_after = -1;
    // Chip routes: every byte each way between the chip and its UART takes
    // a byte's time on the working line, as on a real cable.
    bool line_paced = false;
    // FT232R: the latency timer the guest sets through ftdi_sio before the
    // run, in milliseconds; 0 leaves it at the driver's.
    int latency_ms = 0;
    // The first port's low-latency flag is set before the run, as a udev
    // rule leaves it.
    bool low_latency_before = false;
    // The user zuvo-test runs as, unprivileged and in the ports' group
    // (dialout); empty for root.
    std::string user = {};
    std::optional<second_run> again = std::nullopt;
    // The guest's architecture; the rows are x86's, and on_architecture
    // gives the same rows to another.
    architecture arch = architecture::amd64;
};

// Test names carry the case's name; this keeps the parameter's dump out of them.
void PrintTo(const vm_case &c, std::ostream *os)
{
    *os << c.name;
}

// What zuvo-test prints is the shared oracle's (tests/support/oracle.h).
// It is the init's first child with stdin, stdout and stderr open, so every
// port it opens gets descriptor 3.
const std::string guest_read_err = printed::read_err(3);

std::string dev(const char *tty)
{
    return std::string("/dev/") + tty;
}

const std::string found_plain = printed::found(plain_sim::version());
const std::string no_answer = printed::response('\0');
const std::string no_usb =
    printed::error_opening(dev("ttyUSB0")) + printed::error_opening(dev("ttyUSB1"));

// The device's bytes: the identification answer and version text, then one
// reply per query.
constexpr int first_reply = identify_answer_length + version_length;
// The reply whose byte arrives with a line error in the line error rows.
constexpr int bad_reply = 9;

// A byte received with a parity or a framing error reaches the program,
// which sets INPCK without IGNPAR or PARMRK, as a single 0x00; so does a
// break, with IGNBRK, BRKINT and PARMRK clear. The replies after it are
// each its own pass's.
std::string replies_with_zero_byte(int pass)
{
    return printed::replies(0, query_count - 1,
                            [&](int each) { return each == pass ? '\0' : plain_sim::reply(each); });
}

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

// A version text holding cp210x's escape character in event-insertion mode.
const std::string escape_version = std::string("zu1") + static_cast<char>(0xec) + "0";

// The chip's name as a row's name says it; the gadget route's is
// "usb_gadget".
std::string chip_of(route via)
{
    return via == route::acm ? "usb_gadget" : chip_name(*row_of(via).chip);
}

// "through_a_cp2102", "through_an_ft232r": a chip's name is read letter by
// letter, and those letters' names that start with a vowel take "an".
std::string through(route via)
{
    const std::string chip = chip_of(via);
    const bool an = std::string_view("aefhilmnorsx").find(chip.front()) != std::string_view::npos;
    return (an ? "through_an_" : "through_a_") + chip;
}

// The chip behind a port of a chip route.
usb_chip chip_behind(const vm_case &c, const adapter &a)
{
    return a.chip.value_or(*row_of(c.via).chip);
}

// The driver that takes a chip.
usb_driver driver_of(usb_chip chip)
{
    for (const route_row &row : routes)
        if (row.chip == chip)
            return *row.driver;
    throw std::logic_error("a chip without its driver");
}

// An FT232R's latency timer once the run is over, as ftdi_sio last wrote
// it: 1 ms where the flag was set before the run, the user's where one was
// written to the sysfs file, the 16 ms the driver found in the chip
// otherwise.
int timer_after_the_run(const vm_case &c)
{
    return c.low_latency_before ? 1 : c.latency_ms > 0 ? c.latency_ms : 16;
}

// The port that the route's first device becomes.
const char *first_port(route via)
{
    return via == route::acm ? "ttyACM0" : "ttyUSB0";
}

// One device behind the route, answering every query.
std::vector<adapter> one_device(route via)
{
    return {{.tty = first_port(via), .sim_options = {}, .queries = query_count}};
}

// What the program tells of finding the plain device on the route's first
// port: the USB serial ports it tried before the gadget's are missing.
std::string found_on(route via)
{
    return via == route::acm ? no_usb + found_plain : found_plain;
}

// The guest's init sends the signal once the program printed this many
// lines, and its shell reports the program's end by it as 128 + the signal.
std::string signal_after_lines(int signal, int lines)
{
    return std::string(sigabbrev_np(signal)) + ":" + std::to_string(lines);
}

int killed_by(int signal)
{
    return 128 + signal;
}

// The chips' own drivers: each turns the program's termios record into its
// vendor requests, and frames what the chip received its own way.
vm_case whole_run_through(route via)
{
    return {.name = "whole_run_on_ttyUSB0_" + through(via),
            .via = via,
            .adapters = one_device(via),
            .out = printed::opened(dev("ttyUSB0")) + plain_sim::whole_run(),
            .err = found_plain};
}

// A reply received with a parity or framing error, or a break in its
// place, reported as each chip reports one: cp210x as an event in the bulk
// IN data, pl2303 as UART state on the interrupt endpoint, ftdi_sio as the
// line status at the head of the byte's packet, the g_serial gadget (a break
// only) as its serial state. ch341 takes nothing but modem lines from its
// chip, and cdc_acm only counts a parity or framing error, so those have no
// such row.
vm_case line_error_through(route via, line_error error)
{
    const std::string what = error == line_error::parity    ? "parity_error"
                             : error == line_error::framing ? "framing_error"
                                                            : "break_in_place_of_a_reply";
    return {.name = what + "_" + through(via) + "_reads_as_0x00",
            .via = via,
            .adapters = one_device(via),
            .out = printed::opened(dev(first_port(via))) + replies_with_zero_byte(bad_reply),
            .err = found_on(via),
            .line_fault = faulty_byte{.at = first_reply + bad_reply, .error = error}};
}

// A chip passes on what its line brings as it comes: the answer and the
// version text in six transfers, one byte each, 286 us apart. A single read
// takes only what came first: cp210x's port would be rejected for a version
// text of one byte, and through ch341 and pl2303 every reply after it would
// be read one pass late.
vm_case answer_a_byte_at_a_time_through(route via)
{
    return {.name = "answer_a_byte_at_a_time_" + through(via) + "_is_gathered",
            .via = via,
            .adapters = one_device(via),
            .out = printed::opened(dev("ttyUSB0")) + plain_sim::whole_run(),
            .err = found_plain,
            .paced_answer = true};
}

// The whole run with every byte each way at the line's pace: through an
// FT232R each reply waits for the chip's latency timer (the driver's, or
// latency_ms set through its sysfs file), through a CP2102 it goes as it
// comes. The test prints how long each run took; bench/RESULTS.md has the
// figures.
vm_case whole_run_at_the_lines_pace_through(route via, int latency_ms = 0)
{
    return {.name =
                "whole_run_at_the_lines_pace_" + through(via) +
                (latency_ms > 0 ? "_with_its_timer_at_" + std::to_string(latency_ms) + "_ms" : ""),
            .via = via,
            .adapters = one_device(via),
            .out = printed::opened(dev("ttyUSB0")) + plain_sim::whole_run(),
            .err = found_plain,
            .line_paced = true,
            .latency_ms = latency_ms};
}

// The cable pulled after 100 replies: the driver goes, the port is hung up,
// and every pass left fails its read at once instead of waiting out the
// time-out. The adapter plugged in again is a new port that the program
// never opens.
vm_case pulled_cable_through(route via)
{
    return {.name = "pulled_" + chip_of(via) + "_cable_fails_every_pass_left_at_once",
            .via = via,
            .adapters = {{.tty = "ttyUSB0", .sim_options = {}, .queries = 100}},
            .out = printed::opened(dev("ttyUSB0")),
            .err = found_plain,
            .pulled_after = 100};
}

const std::vector<vm_case> cases = {
    {.name = "whole_run_on_ttyUSB0",
     .via = route::ftdi,
     .adapters = one_device(route::ftdi),
     .out = printed::opened(dev("ttyUSB0")) + plain_sim::whole_run(),
     .err = found_plain},
    // A wrong answer of one byte, as the program reads no more of it: the
    // rest of a longer one would still be coming in as the port gets its
    // former settings back, with echo on as a fresh USB serial port has it,
    // and whatever of it came after the flush would go back to the device.
    {.name = "wrong_answer_on_ttyUSB0_then_run_on_ttyUSB1",
     .via = route::ftdi,
     .adapters = {{.tty = "ttyUSB0",
                   .sim_options = {"--id-byte", "d", "--version", ""},
                   .queries = 0},
                  {.tty = "ttyUSB1", .sim_options = {}, .queries = query_count}},
     .out =
         printed::opened(dev("ttyUSB0")) + printed::opened(dev("ttyUSB1")) + plain_sim::whole_run(),
     .err = printed::response('d') + found_plain},
    {.name = "silent_adapters_are_both_rejected_after_their_time_outs",
     .via = route::ftdi,
     .adapters = {{.tty = "ttyUSB0", .sim_options = {"--silent"}, .queries = 0},
                  {.tty = "ttyUSB1", .sim_options = {"--silent"}, .queries = 0}},
     .out = printed::opened(dev("ttyUSB0")) + guest_read_err + printed::opened(dev("ttyUSB1")) +
            guest_read_err,
     .err = no_answer + no_answer + printed::error_opening(dev("ttyACM0")) +
            printed::error_opening(dev("ttyACM1")) + printed::open_failed,
     .status = 1,
     .silent = true},
    {.name = "whole_run_on_ttyACM0_through_a_usb_gadget",
     .via = route::acm,
     .adapters = one_device(route::acm),
     .out = printed::opened(dev("ttyACM0")) + plain_sim::whole_run(),
     .err = found_on(route::acm)},
    // The device dies after 100 replies; the signal comes while the program
    // waits for the 101st.
    {.name = "sigterm_mid_run_gives_the_adapter_its_settings_back",
     .via = route::ftdi,
     .adapters = {{.tty = "ttyUSB0", .sim_options = {"--silent-after", "100"}, .queries = 101}},
     .out = printed::opened(dev("ttyUSB0")) + printed::replies(0, 99, plain_sim::reply),
     .err = found_plain,
     .status = killed_by(SIGTERM),
     .interrupt = signal_after_lines(SIGTERM, 101)},
    whole_run_through(route::ch340),
    whole_run_through(route::cp2102),
    whole_run_through(route::pl2303ta),
    whole_run_through(route::pl2303g),
    // The rejected port's restore goes through ch341's registers, while the
    // second chip is set up.
    {.name = "silent_ch340_on_ttyUSB0_is_restored_then_run_on_ttyUSB1",
     .via = route::ch340,
     .adapters = {{.tty = "ttyUSB0", .sim_options = {"--silent"}, .queries = 0},
                  {.tty = "ttyUSB1", .sim_options = {}, .queries = query_count}},
     .out = printed::opened(dev("ttyUSB0")) + guest_read_err + printed::opened(dev("ttyUSB1")) +
            plain_sim::whole_run(),
     .err = no_answer + found_plain},
    // INPCK puts cp210x in event-insertion mode: the chip sends a received
    // 0xEC as EC 00, and the program must print the device's byte.
    {.name = "version_with_cp210x_escape_byte_printed_as_sent",
     .via = route::cp2102,
     .adapters = {{.tty = "ttyUSB0",
                   .sim_options = {"--version", "zu1\\xec0"},
                   .queries = query_count}},
     .out = printed::opened(dev("ttyUSB0")) + plain_sim::whole_run(),
     .err = printed::found(escape_version)},
    line_error_through(route::cp2102, line_error::parity),
    line_error_through(route::pl2303ta, line_error::parity),
    line_error_through(route::pl2303g, line_error::parity),
    line_error_through(route::cp2102, line_error::framing),
    line_error_through(route::pl2303ta, line_error::framing),
    line_error_through(route::cp2102, line_error::brk),
    line_error_through(route::pl2303ta, line_error::brk),
    line_error_through(route::acm, line_error::brk),
    answer_a_byte_at_a_time_through(route::cp2102),
    answer_a_byte_at_a_time_through(route::ch340),
    answer_a_byte_at_a_time_through(route::pl2303ta),
    // An FT232R sends what it received once its latency timer (16 ms as
    // ftdi_sio leaves it) runs out, each packet after the modem and line
    // status; a byte with a line error comes in a packet of its own whose
    // line status says so.
    whole_run_through(route::ft232r),
    line_error_through(route::ft232r, line_error::parity),
    line_error_through(route::ft232r, line_error::framing),
    line_error_through(route::ft232r, line_error::brk),
    answer_a_byte_at_a_time_through(route::ft232r),
    whole_run_at_the_lines_pace_through(route::ft232r),
    whole_run_at_the_lines_pace_through(route::ft232r, 7),
    whole_run_at_the_lines_pace_through(route::cp2102),
    // The run sets the port's low-latency flag, ftdi_sio puts the chip's
    // timer at 1 ms, and every way the port is given back writes back the
    // timer it had: a rejected candidate's, the signal path's.
    // The wrong answer is one byte, as above: a longer one's tail, echoed
    // back by the restored settings, came to the device after the timer.
    {.name = "wrong_answer_on_an_ft232r_gives_back_its_timer_then_run_on_the_next",
     .via = route::ft232r,
     .adapters = {{.tty = "ttyUSB0",
                   .sim_options = {"--id-byte", "d", "--version", ""},
                   .queries = 0},
                  {.tty = "ttyUSB1", .sim_options = {}, .queries = query_count}},
     .out =
         printed::opened(dev("ttyUSB0")) + printed::opened(dev("ttyUSB1")) + plain_sim::whole_run(),
     .err = printed::response('d') + found_plain},
    {.name = "sigterm_mid_run_gives_the_ft232r_its_timer_back",
     .via = route::ft232r,
     .adapters = {{.tty = "ttyUSB0", .sim_options = {"--silent-after", "100"}, .queries = 101}},
     .out = printed::opened(dev("ttyUSB0")) + printed::replies(0, 99, plain_sim::reply),
     .err = found_plain,
     .status = killed_by(SIGTERM),
     .interrupt = signal_after_lines(SIGTERM, 101)},
    // Whoever set the flag before wants it after the run too.
    {.name = "ft232r_whose_low_latency_flag_was_set_keeps_it",
     .via = route::ft232r,
     .adapters = one_device(route::ft232r),
     .out = printed::opened(dev("ttyUSB0")) + plain_sim::whole_run(),
     .err = found_plain,
     .low_latency_before = true},
    // ftdi_sio lets any user who may open the port set the flag.
    {.name = "whole_run_through_an_ft232r_as_a_user_in_its_group",
     .via = route::ft232r,
     .adapters = one_device(route::ft232r),
     .out = printed::opened(dev("ttyUSB0")) + plain_sim::whole_run(),
     .err = found_plain,
     .user = "lab"},
    // The FT232R at its default timer against a CP2102, both at the line's
    // pace, in one guest: each reply waits for the chip's timer only while
    // the run leaves it at 16 ms.
    {.name = "whole_run_at_the_lines_pace_through_an_ft232r_within_1_5_x_a_cp2102s",
     .via = route::ft232r,
     .adapters =
         {{.tty = "ttyUSB0", .sim_options = {}, .queries = query_count},
          {.tty = "ttyUSB1", .sim_options = {}, .queries = query_count, .chip = usb_chip::cp2102}},
     .out = printed::opened(dev("ttyUSB0")) + plain_sim::whole_run(),
     .err = found_plain,
     .line_paced = true,
     .again = second_run{.out = printed::opened(dev("ttyUSB1")) + plain_sim::whole_run(),
                         .err = printed::error_opening(dev("ttyUSB0")) + found_plain,
                         .first_at_most_times = 1.5}},
    pulled_cable_through(route::cp2102),
    pulled_cable_through(route::ft232r),
};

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
    const guest_machine &machine = machine_of(arch.name);
    std::string qemu = find_on_path(machine.qemu);
    if (qemu.empty())
        SKIP_OR_FAIL_TIER("vm", std::string(machine.qemu) + " not found (Debian package " +
                                    machine.qemu_package + ")");
    if (std::string(arch.program).empty())
        SKIP_OR_FAIL_TIER("vm", std::string("no cross compiler for the ") + arch.name +
                                    " guest's programs (Debian package " + arch.cross_package +
                                    "; configure again once it is there)");
    std::optional<unavailable_reason> unavailable;
    guest_image image =
        build_guest_image(ZUVO_VM_BUILDER, arch.name, arch.program, arch.player, unavailable);
    if (unavailable && unavailable->skip)
        SKIP_OR_FAIL_TIER("vm", unavailable->reason);
    ASSERT_FALSE(unavailable) << unavailable->reason;

    guest_run run;
    ASSERT_NO_FATAL_FAILURE(run_guest(c, qemu, image, run));
    // A host busy with other guests can hold the guest's processor back for
    // most of a second in either of the two runs a ratio row compares, so a
    // ratio past its bound is measured again in a fresh guest, up to a few
    // times; the bound is on the program, and a chip left at its 16 ms timer
    // is five times slower in every boot.
    for (int boot = 1; boot < ratio_boots && beyond_ratio(c, run.report); ++boot) {
        std::printf("%s: the ratio is past its bound; measured again in a fresh guest\n",
                    c.name.c_str());
        run = guest_run{};
        ASSERT_NO_FATAL_FAILURE(run_guest(c, qemu, image, run));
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

INSTANTIATE_TEST_SUITE_P(cases, real_drivers, testing::ValuesIn(cases), by_row_name);

// The same rows in the ARM guests.
std::vector<vm_case> on_architecture(architecture arch)
{
    std::vector<vm_case> rows = cases;
    for (vm_case &row : rows)
        row.arch = arch;
    return rows;
}

INSTANTIATE_TEST_SUITE_P(arm64, real_drivers,
                         testing::ValuesIn(on_architecture(architecture::arm64)), by_row_name);
INSTANTIATE_TEST_SUITE_P(armhf, real_drivers,
                         testing::ValuesIn(on_architecture(architecture::armhf)), by_row_name);

} // namespace
