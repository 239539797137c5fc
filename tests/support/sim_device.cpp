#include "tests/support/sim_device.h"

#include "sim/trace.h"
#include "tests/support/files.h"
#include "tests/support/program_run.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef ZUVO_SIM_PROGRAM
#error "ZUVO_SIM_PROGRAM must name the built zuvo-sim"
#endif

namespace
{

// The simulator is not under test here: it is ready within moments and sees
// a settings change within its poll period.
constexpr double ready_limit_seconds = 10;
constexpr double settings_seen_limit = 5.0;

std::runtime_error failure(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

sim_device::sim_device(const std::vector<std::string> &args)
{
    std::vector<std::string> words{ZUVO_SIM_PROGRAM, "--trace"};
    words.insert(words.end(), args.begin(), args.end());
    // The program under test must inherit none of the harness's
    // descriptors, or its own would be numbered differently: every pipe
    // here is close-on-exec.
    running_program sim = start_program(words);
    pid_ = sim.pid;
    out_ = sim.out;
    err_ = sim.err;
    reader_ = std::thread([this] { gather_trace(); });

    // The first line on its standard output is the slave's path: then the
    // port is ready, with any stale bytes in it.
    std::string line = read_line(out_, ready_limit_seconds);
    if (line.empty()) {
        stop();
        throw std::runtime_error("zuvo-sim did not print its port; it said: " + trace_);
    }
    slave_path_ = line;
    slave_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        stop();
        throw failure("open " + slave_path_);
    }
}

sim_device::~sim_device()
{
    stop();
    if (slave_ >= 0)
        close(slave_);
}

void sim_device::gather_trace()
{
    char chunk[4096];
    for (;;) {
        ssize_t n = read(err_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard guard(lock_);
        if (n <= 0) {
            trace_ended_ = true;
            grown_.notify_all();
            return;
        }
        trace_.append(chunk, static_cast<size_t>(n));
        grown_.notify_all();
    }
}

struct termios sim_device::put_former_settings(const struct termios &wanted)
{
    if (tcsetattr(slave_, TCSANOW, &wanted) != 0)
        throw failure("tcsetattr on " + slave_path_);
    struct termios applied;
    if (tcgetattr(slave_, &applied) != 0)
        throw failure("tcgetattr on " + slave_path_);
    // The device logs a change within its poll period; from then on every
    // line of the trace belongs to the run.
    std::string expected = settings_fields(applied);
    std::unique_lock guard(lock_);
    bool seen = grown_.wait_for(guard, std::chrono::duration<double>(settings_seen_limit), [&] {
        std::vector<std::string> settings = parse_trace().settings;
        return !settings.empty() && settings.back() == expected;
    });
    if (!seen)
        throw std::runtime_error("zuvo-sim never showed the settings " + expected +
                                 "; its trace: " + trace_);
    trace_mark_ = trace_.size();
    return applied;
}

bool sim_device::settings_now(struct termios &t) const
{
    std::memset(&t, 0, sizeof t);
    return tcgetattr(slave_, &t) == 0;
}

int sim_device::waiting_input() const
{
    return waiting_count(slave_);
}

bool sim_device::exclusive_now() const
{
    int exclusive = 0;
    return ioctl(slave_, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

sim_device::trace_view sim_device::parse_trace() const
{
    trace_view view;
    trace_log log = read_trace(std::string_view(trace_).substr(trace_mark_));
    view.received = bytes_received(log.entries);
    for (const trace_entry &entry : log.entries)
        if (entry.what == trace_entry::kind::settings)
            view.settings.push_back(entry.text);
    return view;
}

std::string sim_device::received() const
{
    std::lock_guard guard(lock_);
    return parse_trace().received;
}

std::vector<std::string> sim_device::settings_seen() const
{
    std::lock_guard guard(lock_);
    return parse_trace().settings;
}

void sim_device::wait_for(size_t bytes, size_t changes, double seconds) const
{
    std::unique_lock guard(lock_);
    grown_.wait_for(guard, std::chrono::duration<double>(seconds), [&] {
        trace_view view = parse_trace();
        return trace_ended_ || (view.received.size() >= bytes && view.settings.size() >= changes);
    });
}

int sim_device::stop()
{
    if (pid_ > 0) {
        int status = 0;
        pid_t ended = waitpid(pid_, &status, WNOHANG);
        if (ended == 0) {
            kill(pid_, SIGTERM);
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
    }
    if (reader_.joinable())
        reader_.join();
    for (int *stream : {&out_, &err_}) {
        if (*stream >= 0)
            close(*stream);
        *stream = -1;
    }
    return exit_status_;
}
