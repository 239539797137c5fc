#include "tests/inject/case_run.h"

#include "device/protocol.h"
#include "tests/support/files.h"
#include "tests/support/lock_files.h"
#include "tests/support/serial_records.h"
#include "tests/support/sim_device.h"
#include "tests/support/temporary_folder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef ZUVO_TEST_PROGRAM
#error "ZUVO_TEST_PROGRAM must name the built zuvo-test"
#endif
#ifndef ZUVO_STRACE
#error "ZUVO_STRACE must name strace, or be empty"
#endif
#ifndef ZUVO_SIM_PROGRAM
#error "ZUVO_SIM_PROGRAM must name the built zuvo-sim"
#endif
#ifndef ZUVO_WITH_DEVICES_SCRIPT
#error "ZUVO_WITH_DEVICES_SCRIPT must name scripts/with-devices"
#endif

// The zuvo-test the cases run: this build's, or another given by --program.
std::string program_under_test = ZUVO_TEST_PROGRAM;
const std::string sim_program = ZUVO_SIM_PROGRAM;

std::string tier_missing()
{
    if (std::string(ZUVO_STRACE).empty())
        return "no strace (Debian package strace)";
    return namespaces_missing();
}

std::string rerun_prefix_of(const std::string &binary)
{
    if (program_under_test != ZUVO_TEST_PROGRAM)
        return binary + " --program " + program_under_test;
    return binary;
}

namespace
{

std::string name_in_dev(size_t candidate)
{
    return std::string(candidate_paths[candidate]).substr(std::strlen("/dev/"));
}

// The port's settings before each run: another speed, other flags and
// control characters than the working ones, so a port left with the working
// settings or a zeroed record is caught, yet raw and without echo, so that a
// run whose set-up failed still talks to the device at its usual pace.
// Each port its own, so a record put back on the wrong one shows.
struct termios former_settings(size_t candidate)
{
    struct termios t;
    std::memset(&t, 0, sizeof t);
    cfsetspeed(&t, candidate == 0 ? B9600 : B19200);
    t.c_cflag |= CS8 | CREAD | HUPCL;
    t.c_iflag = IGNBRK;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = IEXTEN | NOFLSH;
    t.c_cc[VINTR] = 3;
    t.c_cc[VERASE] = 0x7f;
    t.c_cc[VKILL] = static_cast<cc_t>(0x15 + candidate);
    t.c_cc[VEOF] = 4;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

// A process id nobody has: above the kernel's limit where it leaves room,
// else one that is not in use now.
int dead_pid()
{
    int most = number_in(whole_file("/proc/sys/kernel/pid_max").value_or("32768"));
    if (most > 0 && most < 4194304)
        return most + 1;
    int pid = 4194303;
    while (pid > 2 && (kill(pid, 0) == 0 || errno == EPERM))
        --pid;
    return pid;
}

bool is_lock_call(const std::string &key, const call_place & /*place*/)
{
    return key.find("_lock") != std::string::npos || key == "kill" || key == "readlink" ||
           key == "getpid";
}

std::string shell_quoted(const std::string &word)
{
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string joined(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &word : words)
        text += (text.empty() ? "" : " ") + shell_quoted(word);
    return text;
}

} // namespace

const std::vector<scenario> &scenarios()
{
    static const std::vector<scenario> all = {
        {"plain", -1,
         [](const std::string &key, const call_place &) {
             return !key.starts_with("memfd_create");
         }},
        // The stand-in for a closed stream, where no /dev/null can serve.
        {"stdout_closed_no_null", 1,
         [](const std::string &key, const call_place &) {
             return key.starts_with("memfd_create");
         }},
        {"stderr_closed_no_null", 2,
         [](const std::string &key, const call_place &) {
             return key.starts_with("memfd_create");
         }},
        // The stale lock file's calls: read, the holder looked for, removed.
        {"stale_lock", -1, is_lock_call, true},
        // A candidate that answers wrongly, then the device: the rejected
        // port's give-back, and the next port's claim and set-up after it.
        {"rejected_first",
         -1,
         [](const std::string &, const call_place &place) {
             return (place.port == 0 && place.phase == run_phase::restore) ||
                    (place.port == 1 &&
                     (place.phase == run_phase::claim || place.phase == run_phase::set_up));
         },
         false,
         {{"--id-byte", "x"}, {}}},
    };
    return all;
}

std::vector<std::string> traced_command(const std::vector<std::string> &strace_options,
                                        const std::vector<std::string> &argv,
                                        const std::string &log_path, const std::string &listing,
                                        const std::string &before)
{
    std::vector<std::string> strace = {ZUVO_STRACE, "-f", "-o", log_path};
    strace.insert(strace.end(), strace_options.begin(), strace_options.end());
    strace.insert(strace.end(), argv.begin(), argv.end());
    // Outside strace, so its calls are no part of the counts; the lock
    // folder is listed before the namespace is gone.
    // LeakSanitizer cannot run under ptrace; the other checks can.
    std::string script = before +
                         "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" \"$@\"; "
                         "status=$?; for f in /run/lock/* /run/lock/.[!.]*; do [ -e \"$f\" ] && "
                         "printf '%s %s\\n' \"${f##*/}\" \"$(head -n 1 \"$f\")\"; done >" +
                         shell_quoted(listing) + " 2>&1; exit $status";
    std::vector<std::string> command = {"/bin/sh", "-c", script, "sh"};
    command.insert(command.end(), strace.begin(), strace.end());
    return command;
}

std::vector<std::string> listed_lock_files(const std::string &listing)
{
    std::vector<std::string> files;
    std::istringstream names(whole_file(listing).value_or(""));
    for (std::string name; std::getline(names, name);)
        files.push_back(name);
    return files;
}

pid_t traced_process(pid_t root, const std::string &program)
{
    // Down the tree through each process's children (the kernel lists them
    // per thread). strace's own test children are traced too, briefly: the
    // one wanted runs the program.
    char wanted[PATH_MAX];
    if (realpath(program.c_str(), wanted) == nullptr)
        return -1;
    std::vector<pid_t> next = {root};
    while (!next.empty()) {
        pid_t pid = next.back();
        next.pop_back();
        const std::string proc = "/proc/" + std::to_string(pid);
        std::string status = whole_file(proc + "/status").value_or("");
        size_t tracer = status.find("\nTracerPid:");
        char exe[PATH_MAX];
        ssize_t length = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
        if (pid != root && tracer != std::string::npos &&
            number_in(status.substr(tracer + std::strlen("\nTracerPid:"))) > 0 && length > 0 &&
            std::string(exe, static_cast<size_t>(length)) == wanted)
            return pid;
        std::istringstream children(
            whole_file(proc + "/task/" + std::to_string(pid) + "/children").value_or(""));
        for (pid_t child; children >> child;)
            next.push_back(child);
    }
    return -1;
}

namespace
{

// What a runner puts in place for its run, in its scratch folder.
struct traced_program {
    std::vector<device_at> devices; // bound at the candidate paths
    std::vector<std::string> argv;  // run under strace
    std::string before;             // the shell's, before it (see traced_command)
    program_start start;
    std::vector<int> own;               // the harness's descriptor of each port
    std::string made;                   // how the devices are made, for a run by hand
    std::vector<std::string> stand_ins; // each device's name in that text
};

// The two runners' own parts: the set-up, a step of the harness's once the
// program has started (its text becomes the record's meanwhile; empty
// lets how's meanwhile go on), and the look at the ports once it is over.
struct run_steps {
    std::function<void(const std::string &folder, traced_program &, case_record &)> set_up;
    std::function<std::string(const running_program &)> started = {};
    std::function<void(const traced_program &, case_record &)> look;
};

// One run of either program: a scratch folder for strace's log and the lock
// folder's listing, the runner's set-up, the program under strace with how's
// injections in the namespace, the meanwhile, and what the run left.
case_record traced_run(const std::string &scratch, const trace_options &how, const run_steps &steps)
{
    case_record record;
    temporary_folder folder(scratch);
    if (folder.path.empty()) {
        record.setup_error = "no scratch folder under /tmp";
        return record;
    }
    const std::string log_path = folder.path + "/strace.log";
    const std::string listing = folder.path + "/lock-folder";
    traced_program p;
    try {
        steps.set_up(folder.path, p, record);
        std::vector<std::string> strace_options;
        for (const std::string &injection : how.injections)
            strace_options.insert(strace_options.end(), {"-e", injection});
        std::vector<std::string> command =
            traced_command(strace_options, p.argv, log_path, listing, p.before);
        std::string bindings;
        for (size_t k = 0; k < p.devices.size(); ++k)
            bindings += " " + p.devices[k].name + "=" + p.stand_ins[k];
        record.command = p.made + ZUVO_WITH_DEVICES_SCRIPT + bindings + " -- " + joined(command);
        for (int stream : p.start.closed_streams)
            record.command += " " + std::to_string(stream) + ">&-";
        running_program program = start_with_devices(p.devices, command, p.start);
        if (steps.started)
            record.meanwhile = steps.started(program);
        if (how.meanwhile && record.meanwhile.empty())
            record.meanwhile = how.meanwhile(program, p.own);
        record.result = finish_program(program, harness_limit);
        record.log_text = whole_file(log_path).value_or("");
        record.log = read_strace_log(record.log_text);
        steps.look(p, record);
        record.lock_files = listed_lock_files(listing);
    } catch (const std::exception &e) {
        record.setup_error = e.what();
    }
    for (int descriptor : p.own)
        if (descriptor >= 0)
            (void)close(descriptor);
    return record;
}

// Exclusive mode and flock on the port, through the harness's descriptor.
void look_at_hold(int own, port_record &port)
{
    int exclusive = 0;
    port.exclusive_after = own >= 0 && ioctl(own, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    port.flocked_after = own >= 0 && flock(own, LOCK_EX | LOCK_NB) != 0;
    if (own >= 0 && !port.flocked_after)
        (void)flock(own, LOCK_UN);
}

// The pty slave's settings before each zuvo-sim run: what a fresh USB serial
// port has (9600 baud, canonical, echo), so a set-up left on it shows.
struct termios sim_port_former(int slave)
{
    struct termios t;
    if (tcgetattr(slave, &t) != 0)
        throw std::runtime_error(std::string("tcgetattr: ") + std::strerror(errno));
    cfsetspeed(&t, B9600);
    t.c_lflag |= ICANON | ECHO;
    if (tcsetattr(slave, TCSANOW, &t) != 0 || tcgetattr(slave, &t) != 0)
        throw std::runtime_error(std::string("tcsetattr: ") + std::strerror(errno));
    return t;
}

// The record the port's driver has where a zuvo-sim run is given one (the
// record double, preloaded): its give-back then makes calls of its own.
const struct serial_struct sim_port_record = distinctive_record(0);

} // namespace

case_record run_case(const scenario &s, const std::optional<injection> &fault)
{
    trace_options how;
    if (fault)
        how.injections = {strace_inject(*fault)};
    return run_traced(s, how);
}

case_record run_traced(const scenario &s, const trace_options &how)
{
    std::vector<std::unique_ptr<sim_device>> sims;
    run_steps steps;
    steps.set_up = [&](const std::string &, traced_program &p, case_record &record) {
        for (size_t k = 0; k < s.devices.size(); ++k) {
            sims.push_back(std::make_unique<sim_device>(s.devices[k]));
            record.ports.emplace_back();
            record.ports[k].former = sims[k]->put_former_settings(former_settings(k));
            p.devices.push_back({name_in_dev(k), sims[k]->slave_path()});
            // The harness's own descriptor of the port, to ask for its
            // exclusive mode afterwards; root opens through that mode.
            p.own.push_back(open(sims[k]->slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
            p.made += "zuvo-sim --trace " + joined(s.devices[k]) + " & (it prints PTY" +
                      std::to_string(k) + "); ";
            p.stand_ins.push_back("PTY" + std::to_string(k));
        }
        // The namespace's /dev/null goes where the scenario says.
        if (s.closed_stream >= 0) {
            p.before = "umount /dev/null && rm /dev/null || exit 97; ";
            p.start.closed_streams = {s.closed_stream};
        }
        if (s.stale_lock) {
            char content[16];
            std::snprintf(content, sizeof content, "%10d", dead_pid());
            record.stale_lock = lock_name_of(name_in_dev(0)) + " " + content;
            p.before += "printf '%s\\n' '" + std::string(content) + "' >/run/lock/" +
                        lock_name_of(name_in_dev(0)) + " || exit 97; ";
        }
        p.argv = {program_under_test};
    };
    steps.look = [&](const traced_program &p, case_record &record) {
        // The devices log the last bytes within their poll period: each is
        // waited for until it shows what the log says was written to it.
        std::vector<size_t> written(sims.size(), 0);
        int port_now = -1;
        for (const traced_call &call : record.log.calls) {
            if (call.name == "openat" && call.role == "port")
                ++port_now;
            else if (call.name == "write" && call.role == "port" && !call.failed() &&
                     port_now >= 0 && static_cast<size_t>(port_now) < written.size())
                written[static_cast<size_t>(port_now)] +=
                    static_cast<size_t>(std::max(0, number_in(call.result)));
        }
        for (size_t k = 0; k < sims.size(); ++k)
            sims[k]->wait_for(written[k], 0, trace_catch_up);
        usleep(200 * 1000);
        for (size_t k = 0; k < sims.size(); ++k) {
            port_record &port = record.ports[k];
            port.received = sims[k]->received();
            port.settings_seen = sims[k]->settings_seen();
            struct termios now;
            if (sims[k]->settings_now(now))
                port.settings_after = now;
            look_at_hold(p.own[k], port);
            if (sims[k]->stop() != 0)
                record.setup_error = "zuvo-sim did not end cleanly";
        }
    };
    return traced_run("zuvo-inject", how, steps);
}

case_record run_sim_port(const trace_options &how, bool harness_ends, bool with_record)
{
    int station = -1;
    std::string slave;
    std::string records_folder;
    run_steps steps;
    steps.set_up = [&](const std::string &folder, traced_program &p, case_record &record) {
        station = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (station < 0 || grantpt(station) != 0 || unlockpt(station) != 0 ||
            ptsname_r(station, name, sizeof name) != 0)
            throw std::runtime_error(std::string("no pty: ") + std::strerror(errno));
        slave = name;
        // The harness's own hold on the slave: it asks the port's settings,
        // exclusive mode and flock through it afterwards.
        int own = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (own < 0)
            throw std::runtime_error(std::string("slave: ") + std::strerror(errno));
        p.own = {own};
        record.ports.emplace_back();
        record.ports[0].former = sim_port_former(own);
        p.argv = {sim_program, "--port", device_path};
        if (with_record) {
            records_folder = folder + "/records";
            if (mkdir(records_folder.c_str(), 0755) != 0 ||
                !serial_records(records_folder).place(slave, {.start = sim_port_record}))
                throw std::runtime_error("no serial record for the port: " +
                                         std::string(std::strerror(errno)));
            p.argv = preloaded(records_folder, p.argv);
        }
        p.devices = {{device_path.substr(std::strlen("/dev/")), slave}};
        p.made = "(PTY: the slave of a pty held open) ";
        p.stand_ins = {"PTY"};
    };
    steps.started = [&](const running_program &program) -> std::string {
        std::string path = read_line(program.out, run_bound);
        if (path != device_path)
            return "no path printed";
        if (!harness_ends)
            return "";
        pid_t pid = traced_process(program.pid, sim_program);
        return pid > 0 && kill(pid, SIGTERM) == 0
                   ? "SIGTERM sent once the path was printed"
                   : "the path was printed, but no SIGTERM could be sent";
    };
    steps.look = [&](const traced_program &p, case_record &record) {
        port_record &port = record.ports[0];
        struct termios now;
        if (tcgetattr(p.own[0], &now) == 0)
            port.settings_after = now;
        look_at_hold(p.own[0], port);
        if (with_record) {
            std::string left = serial_records(records_folder).now_line(slave);
            if (left != record_line(sim_port_record))
                record.record_left = left;
        }
    };
    case_record record = traced_run("zuvo-inject-sim", how, steps);
    if (station >= 0)
        (void)close(station);
    return record;
}
