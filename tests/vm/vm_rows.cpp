#include "tests/vm/vm_rows.h"

#include "device/protocol.h"
#include "tests/support/oracle.h"
#include "tests/support/plain_sim.h"

#include <csignal>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

const std::string guest_read_err = printed::read_err(3);

namespace
{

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

const architecture_row architectures[] = {
    {.arch = architecture::amd64,
     .name = "amd64",
     .program = ZUVO_VM_PROGRAM,
     .player = ZUVO_VM_PLAYER},
    {.arch = architecture::arm64,
     .name = "arm64",
     .program = ZUVO_VM_ARM64_PROGRAM,
     .player = ZUVO_VM_ARM64_PLAYER},
    {.arch = architecture::armhf,
     .name = "armhf",
     .program = ZUVO_VM_ARMHF_PROGRAM,
     .player = ZUVO_VM_ARMHF_PLAYER},
};

} // namespace

const route_row &row_of(route via)
{
    for (const route_row &row : routes)
        if (row.via == via)
            return row;
    throw std::logic_error("a route without its row");
}

const architecture_row &row_of(architecture arch)
{
    for (const architecture_row &row : architectures)
        if (row.arch == arch)
            return row;
    throw std::logic_error("an architecture without its row");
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

// Test names carry the case's name; this keeps the parameter's dump out of them.
void PrintTo(const vm_case &c, std::ostream *os)
{
    *os << c.name;
}

namespace
{

std::string dev(const char *tty)
{
    return std::string("/dev/") + tty;
}

const std::string found_plain = printed::found(plain_sim::version());
const std::string no_answer = printed::response('\0');
const std::string no_usb =
    printed::error_opening(dev("ttyUSB0")) + printed::error_opening(dev("ttyUSB1"));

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

} // namespace

std::vector<vm_case> table()
{
    return {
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
         .out = printed::opened(dev("ttyUSB0")) + printed::opened(dev("ttyUSB1")) +
                plain_sim::whole_run(),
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
         .out = printed::opened(dev("ttyUSB0")) + printed::opened(dev("ttyUSB1")) +
                plain_sim::whole_run(),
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
         .adapters = {{.tty = "ttyUSB0", .sim_options = {}, .queries = query_count},
                      {.tty = "ttyUSB1",
                       .sim_options = {},
                       .queries = query_count,
                       .chip = usb_chip::cp2102}},
         .out = printed::opened(dev("ttyUSB0")) + plain_sim::whole_run(),
         .err = found_plain,
         .line_paced = true,
         .again = second_run{.out = printed::opened(dev("ttyUSB1")) + plain_sim::whole_run(),
                             .err = printed::error_opening(dev("ttyUSB0")) + found_plain,
                             .first_at_most_times = 1.5}},
        pulled_cable_through(route::cp2102),
        pulled_cable_through(route::ft232r),
    };
}

// The same rows in the ARM guests.
std::vector<vm_case> on_architecture(architecture arch)
{
    std::vector<vm_case> rows = table();
    for (vm_case &row : rows)
        row.arch = arch;
    return rows;
}
