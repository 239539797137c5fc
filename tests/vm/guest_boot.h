// The host's side of a real-driver run (what runs inside the guest is in
// guest/): the guest image, the simulators on the host's side of each
// emulated port, the guest's emulated machine and QEMU's command line for it,
// QEMU itself, and what the guest's init reports on the console.
//
//   ready_guest(...)          QEMU and the kernel and initramfs for an
//                             architecture, or why there are none
//   find_on_path(name)        an executable's path, or empty
//   simulator                 one zuvo-sim behind an emulated port
//   machine_of(arch)          the emulated machine of an architecture
//   qemu_arguments(...)       QEMU's whole command line for one boot
//   run_qemu(...)             the boot, ended at its time-out
//   read_console_report(text, said)
//                             each "==zuvo-vm ...==" line of the console, its
//                             marks off, to said; a "WHAT begin" .. "WHAT end"
//                             block decoded from base64 into where said
//                             answered its begin line (nullptr: nowhere)
//   read_guest_report(text)   what the guest's init sent back
#pragma once

#include "tests/support/program_run.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Why a run cannot even begin, and whether that means "not here" (a skip) or
// a fault.
struct unavailable_reason {
    bool skip = false;
    std::string reason;
};

struct guest_image {
    std::string kernel;
    std::string initramfs;
};

// What a boot needs first, for the architecture (Debian's name: amd64, arm64,
// armhf): QEMU, and the kernel and the initramfs holding the given static
// zuvo-test and chip player built for it (and a static zuvo-sim, and more of
// the builder's files, where given), built (or found in the cache) by the
// image builder script. unavailable says why there is none: QEMU missing, no
// programs for the guest (its cross builds not asked for, or no cross
// compiler), or the image not built.
struct guest_ready {
    std::string qemu;
    guest_image image;
    std::optional<unavailable_reason> unavailable;
};
guest_ready ready_guest(const std::string &builder, const std::string &arch,
                        const std::string &program, const std::string &player,
                        const std::string &sim = {}, const std::vector<std::string> &more = {});

// Where an executable is on PATH; empty when it is nowhere.
std::string find_on_path(const std::string &name);

// One zuvo-sim with --trace behind an emulated port. Like every child of the
// tier it dies with the test; it is stopped with SIGTERM by finish(), or
// killed when the object goes.
class simulator
{
  public:
    simulator(const std::string &program, const std::vector<std::string> &options);
    ~simulator();
    simulator(const simulator &) = delete;
    simulator &operator=(const simulator &) = delete;

    // The pty slave to hand to QEMU; empty when the simulator never got ready.
    const std::string &slave() const
    {
        return slave_;
    }
    // Stops it and gives its whole trace.
    std::string finish();

  private:
    running_program program_;
    std::string slave_;
};

// What the guest's init sent back: zuvo-test's two streams and exit status,
// the guest's uptime around the run, where each ttyUSB adapter sits,
// usbmon's record on the gadget routes, and what a pulled cable did.
struct guest_report {
    bool done = false;
    std::string error;
    std::string out;
    std::string err;
    int status = -1;
    double uptime_start = 0;
    double uptime_end = 0;
    std::map<std::string, std::string> ports;
    std::string usbmon;
    // A pulled cable: the uptime at the pull (-1 for none), where each
    // adapter sat once plugged in again, and the kernel's log.
    double unplugged = -1;
    std::map<std::string, std::string> replugged;
    std::string dmesg;
    // zuvo-sim on the guest's own port (zuvo_station): its report, its
    // standard error and its exit status (-1 for none).
    std::string sim_out;
    std::string sim_err;
    int sim_status = -1;
    // zuvo_again: zuvo-test's second run, with the first port held.
    std::string again_out;
    std::string again_err;
    int again_status = -1;
    double again_uptime_start = 0;
    double again_uptime_end = 0;
};

// The machine QEMU emulates for one guest architecture (Debian's name).
struct guest_machine {
    const char *qemu;
    const char *qemu_package;
    std::vector<std::string> machine;
    const char *console;
    // The 16550s behind the gadgets. The PC's first one is the console, so
    // they are ISA ports from ttyS1 on. The virt machine's console is its
    // one PL011, so they are PCI cards (8250_pci), and the first is ttyS0.
    const char *uart_device;
    int first_uart;
};

// The machine for amd64, arm64 or armhf; a std::logic_error for any other.
const guest_machine &machine_of(const std::string &arch);

// How the simulators reach the guest: each as one of QEMU's FTDI adapters on
// an xHCI root port (port N+1 for simulator N), or each behind a 16550 that
// relays a USB gadget's data (16550 N for simulator N).
enum class guest_wiring { ftdi_adapters, gadget_uarts };

// One boot: the image, the wiring, the pty slave of each port's simulator in
// port order, the words the guest's init reads from the kernel command line,
// and the folder that gets console.log and QEMU's trace (qemu-trace.log).
struct guest_boot {
    std::string arch;
    guest_image image;
    guest_wiring wiring;
    std::vector<std::string> slaves;
    std::string init_words;
    std::string dir;
};

// QEMU's command line for the boot, with qemu as its program. The guest's
// init is also told where the first 16550 is (zuvo_uart).
std::vector<std::string> qemu_arguments(const std::string &qemu, const guest_boot &boot);

// Reads the markers "==zuvo-vm ...==" and the base64 blocks between them.
void read_console_report(const std::string &console,
                         const std::function<std::string *(const std::string &said)> &said);
guest_report read_guest_report(const std::string &console);

struct qemu_run {
    bool exited = false;
    double seconds = 0;
    std::string console;
};

// Runs QEMU with the given arguments, killing it after the time-out. The
// console is the file the arguments send the guest's first serial port to.
qemu_run run_qemu(const std::vector<std::string> &arguments, const std::string &console_path,
                  std::chrono::seconds timeout);
