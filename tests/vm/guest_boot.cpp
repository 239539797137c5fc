/*
 * Boots a guest in QEMU and turns its console text into a report. ready_guest finds QEMU and has
 * the builder make the image, each simulator supplies a pty path, qemu_arguments combines these
 * into a command line, run_qemu runs it, and read_guest_report parses the console it returns. The
 * machine table serves both ready_guest and qemu_arguments, so the two need the same architecture.
 * Simulators must exist before the arguments are put together and live through the boot, since
 * QEMU opens their ptys by path.
 */
#include "tests/vm/guest_boot.h"

#include "tests/support/files.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace
{

// The tier's children die with the test, so one killed at its time-out
// leaves no guest or simulator behind.
const program_start tied_to_test = {.dies_with_starter = true};

// One row per architecture, looked up by exact name. first_uart serves twice: as the base of the
// ISA port index, and as the zuvo_uart value on the kernel command line. An empty machine list
// leaves QEMU its default machine and processor.
const struct {
    const char *arch;
    guest_machine machine;
} machines[] = {
    {.arch = "amd64",
     .machine = {.qemu = "qemu-system-x86_64",
                 .qemu_package = "qemu-system-x86",
                 .machine = {},
                 .console = "ttyS0",
                 .uart_device = "isa-serial",
                 .first_uart = 1}},
    {.arch = "arm64",
     .machine = {.qemu = "qemu-system-aarch64",
                 .qemu_package = "qemu-system-arm",
                 .machine = {"-M", "virt", "-cpu", "cortex-a57"},
                 .console = "ttyAMA0",
                 .uart_device = "pci-serial",
                 .first_uart = 0}},
    // A 32-bit kernel without LPAE reaches no PCI window above 4 GiB, where
    // the virt machine puts its PCI configuration space unless told not to.
    {.arch = "armhf",
     .machine = {.qemu = "qemu-system-arm",
                 .qemu_package = "qemu-system-arm",
                 .machine = {"-M", "virt,highmem=off", "-cpu", "cortex-a15"},
                 .console = "ttyAMA0",
                 .uart_device = "pci-serial",
                 .first_uart = 0}},
};

void add_options(std::vector<std::string> &arguments, std::initializer_list<std::string> options)
{
    arguments.insert(arguments.end(), options);
}

// The 16550 that relays gadget n's data, with the chardev at its other end.
// ISA ports take the place their index gives; PCI cards are numbered in the
// order of the command line.
std::string relay_uart(const guest_machine &m, const std::string &chardev, std::size_t n)
{
    std::string device = std::string(m.uart_device) + ",chardev=" + chardev;
    // On amd64, gadget 0 with chardev s1 gives "isa-serial,chardev=s1,index=1", as index 0 belongs
    // to the console. On arm64 the same call gives "pci-serial,chardev=s1", where only the order
    // of the calls sets the number.
    if (std::string(m.uart_device) == "isa-serial")
        device += ",index=" + std::to_string(m.first_uart + static_cast<int>(n));
    return device;
}

// Collects six bits per digit and emits a byte whenever eight are there. For "TQ==", T is 19 and Q
// is 16, so value is 19 * 64 + 16 = 1232 with 12 bits; shifted right by 4 that is 77, the letter
// M, and the 4 bits left over are dropped.
std::string decode_base64(const std::string &text)
{
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        std::size_t digit = alphabet.find(c);
        // Padding, blanks and stray control characters are skipped, so the console's line breaks
        // need no handling of their own.
        if (digit == std::string::npos)
            continue;
        // Old bits run off the top of value; that does no harm, because only the lowest 12 bits at
        // most are still needed.
        value = value << 6 | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>(value >> bits & 0xff));
        }
    }
    return bytes;
}

// Why the build holds no cross-built programs for an ARM guest.
std::string no_guest_programs(const std::string &arch)
{
    if (ZUVO_VM_GUEST_CROSS_BUILDS == 0)
        return "the " + arch +
               " guest's programs are not cross-built in this build (configure with "
               "-DZUVO_GUEST_CROSS_BUILDS=ON, as scripts/run-tests does)";
    return "no cross compiler for the " + arch +
           " guest's programs (Debian package crossbuild-essential-" + arch +
           "; configure again once it is there)";
}

// On failure the image comes back empty and unavailable is set; on success unavailable is left as
// it was.
guest_image build_guest_image(const std::string &builder, const std::string &arch,
                              const std::string &program, const std::string &player,
                              std::optional<unavailable_reason> &unavailable,
                              const std::string &sim, const std::vector<std::string> &more)
{
    // A first run fetches and unpacks a kernel package.
    std::vector<std::string> command = {builder, program, player, arch};
    // The builder takes its arguments by position, so with more files but no simulator an empty
    // string keeps the simulator's place.
    if (!sim.empty() || !more.empty())
        command.push_back(sim);
    command.insert(command.end(), more.begin(), more.end());
    running_program building = start_program(command, tied_to_test);
    // The limit is in seconds: ten minutes.
    program_result built = finish_program(building, 600);
    if (built.status != 0) {
        // The builder's status 77 means the image cannot be had here, which is a skip; every other
        // nonzero status is a fault.
        bool skip = built.status == 77;
        unavailable = unavailable_reason{skip, "guest image: " + built.err};
        return {};
    }
    guest_image image;
    std::istringstream lines(built.out);
    // The builder's first two lines of output are the kernel's path and the initramfs's, in that
    // order.
    std::getline(lines, image.kernel);
    std::getline(lines, image.initramfs);
    return image;
}

} // namespace

// The reference points into the static table, so it stays valid for the whole run.
const guest_machine &machine_of(const std::string &arch)
{
    for (const auto &each : machines)
        if (arch == each.arch)
            return each.machine;
    throw std::logic_error("no guest machine for " + arch);
}

std::vector<std::string> qemu_arguments(const std::string &qemu, const guest_boot &boot)
{
    // No KVM here: TCG, one small machine, off at the guest's poweroff or panic.
    const guest_machine &m = machine_of(boot.arch);
    std::vector<std::string> arguments = {qemu};
    arguments.insert(arguments.end(), m.machine.begin(), m.machine.end());
    // Without default devices, the guest has just the serial ports and controllers named below,
    // which keeps the port numbering predictable. -no-reboot makes QEMU exit where the guest would
    // restart.
    add_options(arguments, {"-nodefaults", "-display", "none", "-no-reboot"});
    add_options(arguments, {"-accel", "tcg", "-m", "128"});
    add_options(arguments, {"-kernel", boot.image.kernel, "-initrd", boot.image.initramfs});
    // This is the guest's first serial port, the one its console= setting names. run_qemu must be
    // given this same path to read.
    add_options(arguments, {"-serial", "file:" + boot.dir + "/console.log"});
    // Every setting the emulated adapters receive, and which root port each
    // USB address belongs to.
    add_options(arguments, {"-msg", "timestamp=on", "-D", boot.dir + "/qemu-trace.log"});
    add_options(arguments, {"-trace", "usb_serial_set_*", "-trace", "usb_serial_unsupported_*"});
    add_options(arguments, {"-trace", "usb_xhci_slot_address"});

    // panic=-1 makes the kernel reboot at once on a panic, which -no-reboot turns into QEMU's
    // exit; otherwise a panicked guest would sit there until the time-out.
    std::string command_line = std::string("console=") + m.console + " quiet loglevel=1 panic=-1";
    if (boot.wiring == guest_wiring::ftdi_adapters) {
        add_options(arguments, {"-device", "qemu-xhci,id=hc"});
        for (std::size_t i = 0; i < boot.slaves.size(); ++i) {
            // Root port i+1 enumerates as ttyUSB<i>; the guest's report checks it.
            std::string id = "c" + std::to_string(i);
            // The id ties the two options together: simulator 0 becomes chardev c0 on port 1,
            // simulator 1 becomes c1 on port 2.
            add_options(arguments, {"-chardev", "serial,id=" + id + ",path=" + boot.slaves[i]});
            add_options(arguments, {"-device", "usb-serial,bus=hc.0,port=" + std::to_string(i + 1) +
                                                   ",chardev=" + id});
        }
    } else {
        for (std::size_t i = 0; i < boot.slaves.size(); ++i) {
            std::string id = "s" + std::to_string(i + 1);
            add_options(arguments, {"-chardev", "serial,id=" + id + ",path=" + boot.slaves[i]});
            // The ids count from 1 but relay_uart takes the index from 0. The devices must be
            // added in slave order, since PCI cards get their numbers from it.
            add_options(arguments, {"-device", relay_uart(m, id, i)});
        }
        command_line += " zuvo_uart=" + std::to_string(m.first_uart);
    }
    // The whole kernel command line is a single argument, spaces included, so it needs no quoting.
    add_options(arguments, {"-append", command_line + " " + boot.init_words});
    return arguments;
}

// The first match in PATH order wins. An unset PATH falls back to two standard folders, and empty
// entries are passed over rather than read as the current folder.
std::string find_on_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        std::string candidate = folder + "/" + name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Checks in turn for QEMU, for the guest's programs and then for the image, and keeps the first
// reason that applies, so the slow image build starts only when the other two are there. An
// unknown architecture throws from machine_of instead of setting unavailable.
guest_ready ready_guest(const std::string &builder, const std::string &arch,
                        const std::string &program, const std::string &player,
                        const std::string &sim, const std::vector<std::string> &more)
{
    guest_ready ready;
    const guest_machine &machine = machine_of(arch);
    ready.qemu = find_on_path(machine.qemu);
    if (ready.qemu.empty())
        ready.unavailable =
            unavailable_reason{true, std::string(machine.qemu) + " not found (Debian package " +
                                         machine.qemu_package + ")"};
    else if (program.empty())
        ready.unavailable = unavailable_reason{true, no_guest_programs(arch)};
    else
        ready.image =
            build_guest_image(builder, arch, program, player, ready.unavailable, sim, more);
    return ready;
}

simulator::simulator(const std::string &program, const std::vector<std::string> &options)
{
    std::vector<std::string> command = {program, "--trace"};
    command.insert(command.end(), options.begin(), options.end());
    program_ = start_program(command, tied_to_test);
    // The first line is the slave's path, printed once the pty is set up.
    slave_ = read_line(program_.out, 10);
    // The trace is read once the guest is done, so its pipe must hold a whole
    // run's (about 11 kB) without the simulator ever waiting to write; the
    // usual 64 kB would do, a megabyte leaves no doubt.
    (void)fcntl(program_.err, F_SETPIPE_SZ, 1 << 20);
}

// The test on pid matters because kill with 0 or a negative number would signal a process group,
// or every process it may reach, instead of one child.
simulator::~simulator()
{
    if (program_.pid > 0) {
        (void)kill(program_.pid, SIGKILL);
        (void)finish_program(program_, 5);
    }
}

std::string simulator::finish()
{
    if (program_.pid <= 0)
        return {};
    (void)kill(program_.pid, SIGTERM);
    // The trace is what the simulator wrote to its standard error; its standard output is dropped
    // here.
    return finish_program(program_, 5).err;
}

// Works as a small state machine: block is where the open block's decoded bytes will go, or null
// outside one, and encoded gathers its lines. The target is written only at the end line, so a
// guest that stops in mid-block leaves that string untouched. The pointers said returns must stay
// valid until then.
void read_console_report(const std::string &console,
                         const std::function<std::string *(const std::string &said)> &said)
{
    std::istringstream lines(console);
    std::string line;
    std::string *block = nullptr;
    std::string encoded;
    const std::string marker = "==zuvo-vm ";
    while (std::getline(lines, line)) {
        // A serial console ends its lines with a carriage return as well, which would hide the
        // closing "==" from the check below.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The marker may stand anywhere in the line, so other output printed ahead of it on the
        // same line does not hide it.
        std::size_t at = line.find(marker);
        if (at == std::string::npos) {
            if (block)
                encoded += line;
            continue;
        }
        std::string text = line.substr(at + marker.size());
        // "==zuvo-vm status 0==" becomes "status 0" here.
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, "==") == 0)
            text.resize(text.size() - 2);
        std::istringstream words(text);
        std::string what;
        std::string edge;
        words >> what >> edge;
        if (edge == "begin") {
            // A null answer means the block is unwanted: its lines are skipped, and its end line
            // goes to said like a plain marker.
            block = said(text);
            encoded.clear();
        } else if (edge == "end" && block) {
            *block = decode_base64(encoded);
            block = nullptr;
        } else {
            (void)said(text);
        }
    }
}

// The callback fills report by reference. For a begin line it returns the address of the member
// that takes the block; for other markers it stores the values at once and returns null. Unknown
// markers are ignored, and members without a marker keep their defaults.
guest_report read_guest_report(const std::string &console)
{
    guest_report report;
    read_console_report(console, [&](const std::string &said) -> std::string * {
        std::istringstream words(said);
        std::string what;
        std::string name;
        words >> what >> name;
        if (name == "begin")
            return what == "stdout"         ? &report.out
                   : what == "stderr"       ? &report.err
                   : what == "usbmon"       ? &report.usbmon
                   : what == "dmesg"        ? &report.dmesg
                   : what == "sim-stdout"   ? &report.sim_out
                   : what == "sim-stderr"   ? &report.sim_err
                   : what == "stdout-again" ? &report.again_out
                   : what == "stderr-again" ? &report.again_err
                                            : nullptr;
        if (what == "port" || what == "replugged") {
            std::string usb;
            std::string path;
            // A port line holds the adapter's name, a USB word that is read only to step over it,
            // and the path. "replugged" lines have the same form but go to their own map, so the
            // places before and after the pull can be compared.
            words >> usb >> path;
            (what == "port" ? report.ports : report.replugged)[name] = path;
        } else if (what == "unplugged") {
            report.unplugged = std::stod(name);
        } else if (what == "status") {
            report.status = std::stoi(name);
        } else if (what == "sim-status") {
            report.sim_status = std::stoi(name);
        } else if (what == "status-again") {
            report.again_status = std::stoi(name);
        } else if (what == "uptime") {
            // For "uptime 3.50 9.25", name already holds the start, 3.50, and the next word is the
            // end, 9.25.
            report.uptime_start = std::stod(name);
            words >> report.uptime_end;
        } else if (what == "uptime-again") {
            report.again_uptime_start = std::stod(name);
            words >> report.again_uptime_end;
        } else if (what == "error") {
            // Takes the rest of the line rather than one word, so the message keeps its spaces:
            // "error no port" gives "no port".
            report.error = said.substr(what.size() + 1);
        } else if (what == "done") {
            // Set only by the guest's own closing word, so a boot that breaks off early leaves it
            // false.
            report.done = true;
        }
        return nullptr;
    });
    return report;
}

qemu_run run_qemu(const std::vector<std::string> &arguments, const std::string &console_path,
                  std::chrono::seconds timeout)
{
    // QEMU says little on its own streams (the guest's console is a file);
    // past the time-out it is killed.
    running_program qemu = start_program(arguments, tied_to_test);
    program_result ran = finish_program(qemu, static_cast<double>(timeout.count()));
    qemu_run run;
    // True means only that QEMU ended by itself; whether the guest got through its work is told by
    // the report's done and status.
    run.exited = !ran.timed_out;
    run.seconds = ran.seconds;
    run.console = whole_file(console_path).value_or("");
    const std::string complaints = ran.out + ran.err;
    // Appended after the guest's text, where read_console_report passes over lines without a
    // marker.
    if (!complaints.empty())
        run.console += "\n[QEMU said]\n" + complaints;
    return run;
}
