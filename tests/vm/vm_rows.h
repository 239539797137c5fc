// The vm tier's rows: the route from the program to its device (a kernel
// driver and what it drives), the guest's architecture and the programs built
// for it, what each emulated port holds, what the guest does meanwhile and
// what the run must print; vm_test.cpp is the harness that boots a guest for
// each row and checks what the drivers sent.
//
//   table()                  every row, in the x86 guest
//   on_architecture(arch)    the same rows in another architecture's guest
//   row_of(arch)             an architecture's row: its Debian name and the
//                            programs built for it, empty where no cross
//                            compiler was found, with the package that has one
//   row_of(route)            a route's row: the chip the player plays (none
//                            where QEMU's adapter or g_serial is the device),
//                            the driver whose requests usbmon records (none on
//                            the FTDI route), whether it sends flow control
//   chip_behind(c, adapter)  the chip behind a port of a chip route
//   first_reply              how many bytes the device sends before its first
//                            reply
//   driver_of(chip)          the driver that takes a chip
//   guest_read_err           the line of a failed read, as the program prints
//                            it in the guest
#pragma once

#include "device/protocol.h"
#include "tests/vm/usb_chips.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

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
};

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

// The device's bytes: the identification answer and version text, then one
// reply per query.
constexpr int first_reply = identify_answer_length + version_length;

// What zuvo-test prints is the shared oracle's (tests/support/oracle.h).
// It is the init's first child with stdin, stdout and stderr open, so every
// port it opens gets descriptor 3.
extern const std::string guest_read_err;

std::vector<vm_case> table();
std::vector<vm_case> on_architecture(architecture arch);
const route_row &row_of(route via);
const architecture_row &row_of(architecture arch);
usb_chip chip_behind(const vm_case &c, const adapter &a);
usb_driver driver_of(usb_chip chip);
void PrintTo(const vm_case &c, std::ostream *os);
