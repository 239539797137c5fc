#include "tests/support/program_run.h"
#include "tests/support/through_emulator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef ZUVO_WITH_DEVICES
#error "ZUVO_WITH_DEVICES must name scripts/with-devices"
#endif

double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace
{

bool among(const std::vector<int> &values, int value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

// In the child, between fork and exec: async-signal-safe calls only.
void set_up_child(const program_start &how, int out, int err, pid_t starter)
{
    if (how.dies_with_starter) {
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The starter may have ended before the signal was asked for.
        if (getppid() != starter)
            _exit(127);
    }
    // Standard input from nowhere: the program reads none, and a test
    // run must not take the terminal's.
    int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, 0);
    if (nothing > 2)
        close(nothing);
    if (!how.output_file.empty()) {
        int file = open(how.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, 1);
        dup2(file, 2);
        if (file > 2)
            close(file);
    } else {
        dup2(err, 2);
        if (!how.stdout_file.empty()) {
            int file = open(how.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(file, 1);
            if (file > 2)
                close(file);
        } else if (how.output_unread) {
            int unread[2];
            if (pipe(unread) == 0) {
                dup2(unread[1], 1);
                close(unread[0]);
                close(unread[1]);
            }
        } else {
            dup2(out, 1);
        }
    }
    for (int stream : how.closed_streams)
        close(stream);
    // Only the three standard streams, as from a shell: a descriptor
    // leaked by whatever started the tests (ctest leaks one) would
    // shift the number of every port the program opens.
    close_range(3, ~0U, 0);

    // Dispositions are inherited through exec: whatever started the tests
    // (a shell's background job ignores SIGINT) must not decide the case.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (signal_number != SIGKILL && signal_number != SIGSTOP)
            signal(signal_number, among(how.ignored_signals, signal_number) ? SIG_IGN : SIG_DFL);
    // A run a test ends by SIGQUIT or SIGABRT leaves no core file behind.
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (how.file_size_limit >= 0) {
        rlimit limit = {static_cast<rlim_t>(how.file_size_limit),
                        static_cast<rlim_t>(how.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
}

// Fills a pipe to the brim without blocking, then makes its writes block
// again, as the program's would behind a reader that stalled. The bytes put in.
size_t fill_pipe(int write_end)
{
    int flags = fcntl(write_end, F_GETFL);
    (void)fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, '.');
    size_t filled = 0;
    for (;;) {
        ssize_t n = write(write_end, chunk.data(), chunk.size());
        if (n <= 0)
            break;
        filled += static_cast<size_t>(n);
    }
    (void)fcntl(write_end, F_SETFL, flags);
    return filled;
}

} // namespace

running_program start_program(const std::vector<std::string> &command, const program_start &how)
{
    std::vector<std::string> words = through_emulator(command);
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    running_program program;
    if (how.output_stuck)
        program.filler = fill_pipe(out[1]);
    program.started = steady_seconds();
    const pid_t starter = getpid();
    program.pid = fork();
    if (program.pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (program.pid == 0) {
        set_up_child(how, out[1], err[1], starter);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    program.out = out[0];
    program.err = err[0];
    return program;
}

running_program start_with_devices(const std::vector<device_at> &devices,
                                   const std::vector<std::string> &command,
                                   const program_start &how)
{
    std::vector<std::string> words{ZUVO_WITH_DEVICES};
    if (!how.lock_folder.empty())
        words.insert(words.end(), {"--locks", how.lock_folder});
    for (const device_at &device : devices)
        words.push_back(device.name + "=" + device.source);
    words.push_back("--");
    std::vector<std::string> program = through_emulator(command);
    words.insert(words.end(), program.begin(), program.end());
    return start_program(words, how);
}

std::string read_line(int stream, double limit_seconds)
{
    std::string line;
    double deadline = steady_seconds() + limit_seconds;
    while (line.empty() || line.back() != '\n') {
        int wait_ms = static_cast<int>((deadline - steady_seconds()) * 1000);
        pollfd p{stream, POLLIN, 0};
        char c;
        if (wait_ms <= 0 || poll(&p, 1, wait_ms) != 1 || read(stream, &c, 1) != 1)
            return "";
        line += c;
    }
    line.pop_back();
    return line;
}

program_result finish_program(running_program &program, double limit_seconds)
{
    program_result result;
    pollfd streams[2] = {{program.out, POLLIN, 0}, {program.err, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_streams = (program.out >= 0) + (program.err >= 0);
    double deadline = steady_seconds() + limit_seconds;
    while (open_streams > 0) {
        int wait_ms = static_cast<int>((deadline - steady_seconds()) * 1000);
        if (wait_ms <= 0) {
            result.timed_out = true;
            kill(program.pid, SIGKILL);
            break;
        }
        if (poll(streams, 2, wait_ms) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || !(streams[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[4096];
            ssize_t n = read(streams[i].fd, chunk, sizeof chunk);
            if (n > 0 && i == 0 && program.filler > 0) {
                size_t skipped = std::min(program.filler, static_cast<size_t>(n));
                program.filler -= skipped;
                result.out.append(chunk + skipped, static_cast<size_t>(n) - skipped);
            } else if (n > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(n));
            } else {
                close(streams[i].fd);
                streams[i].fd = -1;
                --open_streams;
            }
        }
    }
    result.output_ended = steady_seconds() - program.started;
    for (pollfd &stream : streams)
        if (stream.fd >= 0)
            close(stream.fd);

    int status = 0;
    while (waitpid(program.pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.seconds = steady_seconds() - program.started;
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    program.pid = -1;
    return result;
}

program_result run_with_devices(const std::vector<device_at> &devices,
                                const std::vector<std::string> &command, double limit_seconds)
{
    running_program program = start_with_devices(devices, command);
    return finish_program(program, limit_seconds);
}

const std::string &namespaces_missing()
{
    // The answer cannot change while the tests run, and each probe costs a
    // namespace: once per process, then every test reads it.
    static const std::string missing = [] {
        // A fresh /dev holds nothing but the host's null.
        program_result probe = run_with_devices(
            {}, {"/bin/sh", "-c", "test \"$(ls -A /dev)\" = null && test -c /dev/null"}, 20);
        if (probe.status == 0)
            return std::string();
        return "cannot make a private mount namespace with its own /dev (with-devices said: " +
               probe.err + ")";
    }();
    return missing;
}

std::vector<std::string> host_device_names()
{
    std::vector<std::string> names;
    DIR *dev = opendir("/dev");
    if (dev == nullptr)
        return names;
    while (dirent *entry = readdir(dev)) {
        std::string name = entry->d_name;
        if (name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0)
            names.push_back(name);
    }
    closedir(dev);
    return names;
}
