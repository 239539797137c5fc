#include "tests/sim/running_sim.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifndef ZUVO_SIM
#error "ZUVO_SIM must name the zuvo-sim binary"
#endif

namespace
{

constexpr double path_wait_seconds = 2;

std::string line_from(int stream, double limit_seconds)
{
    std::string line;
    double deadline = seconds_now() + limit_seconds;
    while (line.empty() || line.back() != '\n') {
        int wait_ms = static_cast<int>((deadline - seconds_now()) * 1000);
        pollfd p{stream, POLLIN, 0};
        if (wait_ms <= 0 || poll(&p, 1, wait_ms) != 1)
            return "";
        char c;
        if (read(stream, &c, 1) != 1)
            return "";
        line += c;
    }
    line.pop_back();
    return line;
}

} // namespace

double seconds_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

running_sim::running_sim(const std::vector<std::string> &args)
{
    std::vector<std::string> words{ZUVO_SIM};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    slave_path = line_from(out_, path_wait_seconds);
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
    if (pid <= 0)
        return result;
    if (signal != 0)
        kill(pid, signal);
    pollfd streams[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    double deadline = seconds_now() + limit_seconds;
    while (open_streams > 0) {
        int wait_ms = static_cast<int>((deadline - seconds_now()) * 1000);
        if (wait_ms <= 0)
            break;
        if (poll(streams, 2, wait_ms) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || !(streams[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[4096];
            ssize_t n = read(streams[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(n));
            } else {
                close(streams[i].fd);
                streams[i].fd = -1;
                --open_streams;
            }
        }
    }
    for (pollfd &stream : streams)
        if (stream.fd >= 0)
            close(stream.fd);

    out_ = err_ = -1;

    // Past the limit it is killed, and the result says it did not exit.
    bool ended = open_streams == 0;
    if (!ended)
        kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    if (ended && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    if (ended && WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

int open_port(const std::string &path)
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
    tcflush(port, TCIOFLUSH);
    tcsetattr(port, TCSANOW, &t);
    return port;
}

std::string read_for(int port, size_t count, int ms)
{
    std::string bytes;
    double deadline = seconds_now() + ms / 1000.0;
    while (bytes.size() < count) {
        int wait_ms = static_cast<int>((deadline - seconds_now()) * 1000);
        pollfd p{port, POLLIN, 0};
        if (wait_ms <= 0 || poll(&p, 1, wait_ms) != 1)
            break;
        char chunk[512];
        ssize_t n = read(port, chunk, std::min(sizeof chunk, count - bytes.size()));
        if (n <= 0)
            break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    return bytes;
}
