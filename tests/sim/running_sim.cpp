/*
 * Runs the simulator as a child process and talks to it through a terminal device. The constructor
 * reads the device path from the child's output; a test opens that path, exchanges bytes and calls
 * finish to collect the child. The pid ties these together: positive while the child is still to
 * be collected, -1 afterwards.
 */
#include "tests/sim/running_sim.h"

#include "tests/support/program_run.h"

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#ifndef ZUVO_SIM
#error "ZUVO_SIM must name the zuvo-sim binary"
#endif

namespace
{

constexpr double path_wait_seconds = 2;

} // namespace

running_sim::running_sim(const std::vector<std::string> &args, const program_start &how,
                         const std::vector<std::string> &behind)
{
    // The simulator comes after the command in front: behind {"env", "A=1"} gives env, A=1, the
    // binary, then args.
    std::vector<std::string> command = behind;
    command.push_back(ZUVO_SIM);
    command.insert(command.end(), args.begin(), args.end());
    program_ = start_program(command, how);
    pid = program_.pid;
    slave_path = read_line(program_.out, path_wait_seconds);
}

running_sim::~running_sim()
{
    // A test that stopped half-way leaves no simulator behind.
    if (pid > 0) {
        kill(pid, SIGKILL);
        (void)finish(0);
    }
}

sim_result running_sim::finish(int signal, double limit_seconds)
{
    sim_result result;
    // Nothing left to collect: the defaults come back, status -1 and signal 0.
    if (pid <= 0)
        return result;
    if (signal != 0)
        kill(pid, signal);
    program_result ended = finish_program(program_, limit_seconds);
    // Keeps the destructor from signalling a pid the system may have reused.
    pid = -1;
    result.out = std::move(ended.out);
    result.err = std::move(ended.err);
    // Past the limit it was killed, and the result says it did not exit.
    if (!ended.timed_out) {
        result.status = ended.status;
        result.signal = ended.signal;
    }
    return result;
}

int open_set_up(const std::string &path)
{
    int port = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port < 0)
        return -1;
    // The program's working settings, except that reads never wait: the
    // tests wait with poll, for as long as each one chooses.
    struct termios t;
    std::memset(&t, 0, sizeof t);
    t.c_cflag = B38400 | CS8 | CLOCAL | CREAD | PARENB;
    t.c_iflag = INPCK;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    // Drops bytes queued before the set-up, so they are not taken for replies.
    tcflush(port, TCIOFLUSH);
    tcsetattr(port, TCSANOW, &t);
    return port;
}

std::string read_for(int port, size_t count, int ms)
{
    std::string bytes;
    double deadline = steady_seconds() + ms / 1000.0;
    while (bytes.size() < count) {
        // Worked out anew each pass, so trickling bytes cannot stretch the total: with ms 120 and
        // 50 gone, poll gets about 70.
        int wait_ms = static_cast<int>((deadline - steady_seconds()) * 1000);
        pollfd p{port, POLLIN, 0};
        if (wait_ms <= 0 || poll(&p, 1, wait_ms) != 1)
            break;
        char chunk[512];
        // Bytes past count stay in the port for the next call.
        ssize_t n = read(port, chunk, std::min(sizeof chunk, count - bytes.size()));
        if (n <= 0)
            break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    return bytes;
}
