/*
 * Runs the host's side of a VM test: finding programs, having the guest image built, keeping a
 * simulator alive behind a pty, booting QEMU and turning console text into a report. Each child
 * starts with tied_to_test and is collected by finish_program under a time limit. The simulator's
 * constructor starts it and learns its pty path, and finish() ends it and hands over its trace.
 * run_qemu returns the console as text, the form that read_guest_report parses.
 */
#include "tests/vm/guest.h"

#include "tests/support/files.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

namespace
{

// The tier's children die with the test, so one killed at its time-out
// leaves no guest or simulator behind.
const program_start tied_to_test = {.dies_with_starter = true};

// Each character adds six bits to value, and a byte leaves as soon as eight are waiting. "QQ=="
// gives 16, then 16 << 6 | 16 = 1040 with 12 bits held; 1040 >> 4 is 65, the single byte 'A', and
// the 4 bits left over are dropped.
std::string decode_base64(const std::string &text)
{
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        std::size_t digit = alphabet.find(c);
        // Padding and line ends are not in the alphabet, so they are skipped and do not end the
        // text.
        if (digit == std::string::npos)
            continue;
        // Old bits may shift out at the top: at most the lowest 12 are still wanted, and unsigned
        // overflow is well defined.
        value = value << 6 | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>(value >> bits & 0xff));
        }
    }
    return bytes;
}

} // namespace

std::string find_on_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        std::string candidate = folder + "/" + name;
        // The first match in PATH order wins. An empty entry, which a shell takes as the current
        // directory, is passed over.
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

guest_image build_guest_image(const std::string &builder, const std::string &arch,
                              const std::string &program, const std::string &player,
                              std::optional<unavailable_reason> &unavailable)
{
    // A first run fetches and unpacks a kernel package.
    running_program building = start_program({builder, program, player, arch}, tied_to_test);
    program_result built = finish_program(building, 600);
    if (built.status != 0) {
        // Status 77 asks for a skip; another non-zero status is a failure. Both carry the
        // builder's standard error as the reason.
        bool skip = built.status == 77;
        unavailable = unavailable_reason{skip, "guest image: " + built.err};
        return {};
    }
    guest_image image;
    // The builder prints the kernel's path on its first line and the initramfs's on its second; a
    // line it leaves out gives an empty path.
    std::istringstream lines(built.out);
    std::getline(lines, image.kernel);
    std::getline(lines, image.initramfs);
    return image;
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

simulator::~simulator()
{
    // kill() takes a pid of 0 or below as a process group or more, so a simulator that has no pid
    // must not get that far.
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
    // The trace comes on standard error, so it is complete only once the process has ended.
    return finish_program(program_, 5).err;
}

// Marker lines such as "==zuvo-vm stdout begin==" steer the parse, and the base64 lines up to the
// matching end become that stream's bytes. A block without an end marker leaves its field as it
// was, and done stays unset unless the guest says it.
guest_report read_guest_report(const std::string &console)
{
    guest_report report;
    std::istringstream lines(console);
    std::string line;
    std::string *block = nullptr;
    std::string encoded;
    const std::string marker = "==zuvo-vm ";
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The marker may stand anywhere in the line, since other console output can come before
        // it; that part is dropped.
        std::size_t at = line.find(marker);
        if (at == std::string::npos) {
            // Outside a block, a line without the marker is ordinary console output and is
            // ignored.
            if (block)
                encoded += line;
            continue;
        }
        std::string said = line.substr(at + marker.size());
        if (said.size() >= 2 && said.compare(said.size() - 2, 2, "==") == 0)
            said.resize(said.size() - 2);

        std::istringstream words(said);
        std::string what;
        std::string name;
        words >> what >> name;
        if (name == "begin") {
            // An unknown stream name sets no block, so its lines are ignored and its end marker
            // changes nothing.
            block = what == "stdout"   ? &report.out
                    : what == "stderr" ? &report.err
                    : what == "usbmon" ? &report.usbmon
                    : what == "dmesg"  ? &report.dmesg
                                       : nullptr;
            encoded.clear();
        } else if (name == "end" && block) {
            *block = decode_base64(encoded);
            block = nullptr;
        } else if (what == "port" || what == "replugged") {
            std::string usb;
            std::string path;
            words >> usb >> path;
            (what == "port" ? report.ports : report.replugged)[name] = path;
        } else if (what == "unplugged") {
            report.unplugged = std::stod(name);
        } else if (what == "status") {
            report.status = std::stoi(name);
        } else if (what == "uptime") {
            report.uptime_start = std::stod(name);
            words >> report.uptime_end;
        } else if (what == "error") {
            // The message may hold spaces, so it is cut from the whole text after "error " and not
            // read as a single word.
            report.error = said.substr(what.size() + 1);
        } else if (what == "done") {
            report.done = true;
        }
    }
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
    // A guest killed at the time-out still yields its console up to that point; only this flag
    // tells the two endings apart.
    run.exited = !ran.timed_out;
    run.seconds = ran.seconds;
    run.console = whole_file(console_path).value_or("");
    const std::string complaints = ran.out + ran.err;
    if (!complaints.empty())
        run.console += "\n[QEMU said]\n" + complaints;
    return run;
}
