#include "tests/inject/case_run.h"

#include "device/protocol.h"
#include "tests/support/files.h"
#include "tests/support/lock_files.h"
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
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#ifndef ZUVO_TEST_PROGRAM
#error "ZUVO_TEST_PROGRAM must name the built zuvo-test"
#endif
#ifndef ZUVO_STRACE
#error "ZUVO_STRACE must name strace, or be empty"
#endif
#ifndef ZUVO_WITH_DEVICES_SCRIPT
#error "ZUVO_WITH_DEVICES_SCRIPT must name scripts/with-devices"
#endif

// The zuvo-test the cases run: this build's, or another given by --program.
std::string program_under_test = ZUVO_TEST_PROGRAM;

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

std::string shell_command(const std::vector<std::string> &words)
{
    return joined(words);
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

case_record run_case(const scenario &s, const std::optional<injection> &fault)
{
    trace_options how;
    if (fault)
        how.injections = {strace_inject(*fault)};
    return run_traced(s, how);
}

case_record run_traced(const scenario &s, const trace_options &how)
{
    case_record record;
    temporary_folder folder("zuvo-inject");
    if (folder.path.empty()) {
        record.setup_error = "no scratch folder under /tmp";
        return record;
    }
    const std::string log_path = folder.path + "/strace.log";
    const std::string listing = folder.path + "/lock-folder";
    std::vector<int> own;
    try {
        std::vector<std::unique_ptr<sim_device>> sims;
        std::vector<device_at> devices;
        for (size_t k = 0; k < s.devices.size(); ++k) {
            sims.push_back(std::make_unique<sim_device>(s.devices[k]));
            record.ports.emplace_back();
            record.ports[k].former = sims[k]->put_former_settings(former_settings(k));
            devices.push_back({name_in_dev(k), sims[k]->slave_path()});
            // The harness's own descriptor of the port, to ask for its
            // exclusive mode afterwards; root opens through that mode.
            own.push_back(open(sims[k]->slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        }

        std::vector<std::string> strace_options;
        for (const std::string &injection : how.injections)
            strace_options.insert(strace_options.end(), {"-e", injection});
        // The namespace's /dev/null goes where the scenario says.
        std::string before =
            s.closed_stream >= 0 ? "umount /dev/null && rm /dev/null || exit 97; " : "";
        if (s.stale_lock) {
            char content[16];
            std::snprintf(content, sizeof content, "%10d", dead_pid());
            record.stale_lock = lock_name_of(name_in_dev(0)) + " " + content;
            before += "printf '%s\\n' '" + std::string(content) + "' >/run/lock/" +
                      lock_name_of(name_in_dev(0)) + " || exit 97; ";
        }
        std::vector<std::string> command =
            traced_command(strace_options, {program_under_test}, log_path, listing, before);

        program_start start;
        if (s.closed_stream >= 0)
            start.closed_streams = {s.closed_stream};
        record.command.clear();
        std::string bindings;
        for (size_t k = 0; k < s.devices.size(); ++k) {
            record.command += "zuvo-sim --trace " + joined(s.devices[k]) + " & (it prints PTY" +
                              std::to_string(k) + "); ";
            bindings += " " + name_in_dev(k) + "=PTY" + std::to_string(k);
        }
        record.command +=
            std::string(ZUVO_WITH_DEVICES_SCRIPT) + bindings + " -- " + joined(command) +
            (s.closed_stream >= 0 ? " " + std::to_string(s.closed_stream) + ">&-" : "");
        running_program program = start_with_devices(devices, command, start);
        if (how.meanwhile)
            record.meanwhile = how.meanwhile(program, own);
        record.result = finish_program(program, harness_limit);

        record.log_text = whole_file(log_path).value_or("");
        record.log = read_strace_log(record.log_text);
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
            int exclusive = 0;
            port.exclusive_after =
                own[k] >= 0 && ioctl(own[k], TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
            port.flocked_after = own[k] >= 0 && flock(own[k], LOCK_EX | LOCK_NB) != 0;
            if (own[k] >= 0 && !port.flocked_after)
                (void)flock(own[k], LOCK_UN);
            if (sims[k]->stop() != 0)
                record.setup_error = "zuvo-sim did not end cleanly";
        }
        record.lock_files = listed_lock_files(listing);
    } catch (const std::exception &e) {
        record.setup_error = e.what();
    }
    for (int descriptor : own)
        if (descriptor >= 0)
            close(descriptor);
    return record;
}
