#include "tests/vm/guest.h"

#include "tests/support/files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

// Starts a program with the given descriptors as its standard streams. The
// child dies with this process, so a test killed by its time-out leaves no
// guest or simulator behind.
pid_t spawn(const std::vector<std::string> &arguments, int in, int out, int err)
{
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid != 0)
        return pid;
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    (void)dup2(in, STDIN_FILENO);
    (void)dup2(out, STDOUT_FILENO);
    (void)dup2(err, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
}

// Waits for a child until the deadline; false if it is still running then.
bool wait_until(pid_t pid, Clock::time_point deadline, int &status)
{
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return true;
        if (done < 0 && errno != EINTR)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void stop_child(pid_t pid)
{
    int status = 0;
    (void)kill(pid, SIGTERM);
    if (!wait_until(pid, Clock::now() + std::chrono::seconds(5), status)) {
        (void)kill(pid, SIGKILL);
        (void)waitpid(pid, &status, 0);
    }
}

int open_null()
{
    return open("/dev/null", O_RDWR | O_CLOEXEC);
}

std::string decode_base64(const std::string &text)
{
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        std::size_t digit = alphabet.find(c);
        if (digit == std::string::npos)
            continue;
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
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

guest_image build_guest_image(const std::string &builder, const std::string &program,
                              const std::string &player,
                              std::optional<unavailable_reason> &unavailable)
{
    char out_path[] = "/tmp/zuvo-vm-image-out.XXXXXX";
    char err_path[] = "/tmp/zuvo-vm-image-err.XXXXXX";
    int out = mkstemp(out_path);
    int err = mkstemp(err_path);
    int in = open_null();
    pid_t pid = spawn({builder, program, player}, in, out, err);
    int status = 0;
    (void)waitpid(pid, &status, 0);
    (void)close(in);
    (void)close(out);
    (void)close(err);
    std::string printed = whole_file(out_path).value_or("");
    std::string said = whole_file(err_path).value_or("");
    (void)unlink(out_path);
    (void)unlink(err_path);

    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        bool skip = WIFEXITED(status) && WEXITSTATUS(status) == 77;
        unavailable = unavailable_reason{skip, "guest image: " + said};
        return {};
    }
    guest_image image;
    std::istringstream lines(printed);
    std::getline(lines, image.kernel);
    std::getline(lines, image.initramfs);
    return image;
}

simulator::simulator(const std::string &program, const std::vector<std::string> &options,
                     const std::string &trace_path)
    : trace_path_(trace_path)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return;
    int trace = open(trace_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = open_null();
    std::vector<std::string> arguments = {program, "--trace"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    pid_ = spawn(arguments, in, ready[1], trace);
    (void)close(ready[1]);
    (void)close(trace);
    (void)close(in);

    // The first line is the slave's path, printed once the pty is set up.
    pollfd waiting = {ready[0], POLLIN, 0};
    char c = 0;
    while (poll(&waiting, 1, 10000) == 1 && read(ready[0], &c, 1) == 1 && c != '\n')
        slave_.push_back(c);
    if (c != '\n')
        slave_.clear();
    // Held open to the end: a simulator that wrote again must not die of it.
    ready_ = ready[0];
}

simulator::~simulator()
{
    if (pid_ > 0)
        stop_child(pid_);
    if (ready_ >= 0)
        (void)close(ready_);
}

std::string simulator::trace() const
{
    return whole_file(trace_path_).value_or("");
}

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
        std::size_t at = line.find(marker);
        if (at == std::string::npos) {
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
            block = what == "stdout"   ? &report.out
                    : what == "stderr" ? &report.err
                    : what == "usbmon" ? &report.usbmon
                                       : nullptr;
            encoded.clear();
        } else if (name == "end" && block) {
            *block = decode_base64(encoded);
            block = nullptr;
        } else if (what == "port") {
            std::string usb;
            std::string path;
            words >> usb >> path;
            report.ports[name] = path;
        } else if (what == "status") {
            report.status = std::stoi(name);
        } else if (what == "uptime") {
            report.uptime_start = std::stod(name);
            words >> report.uptime_end;
        } else if (what == "error") {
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
    qemu_run run;
    std::string said_path = console_path + ".qemu";
    int said = open(said_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = open_null();
    Clock::time_point start = Clock::now();
    pid_t pid = spawn(arguments, in, said, said);
    (void)close(in);
    (void)close(said);

    run.exited = wait_until(pid, start + timeout, run.wait_status);
    if (!run.exited) {
        (void)kill(pid, SIGKILL);
        (void)waitpid(pid, &run.wait_status, 0);
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.console = whole_file(console_path).value_or("");
    std::string complaints = whole_file(said_path).value_or("");
    if (!complaints.empty())
        run.console += "\n[QEMU said]\n" + complaints;
    return run;
}
