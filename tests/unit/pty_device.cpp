#include "tests/unit/pty_device.h"

#include "serial/link.h"

#include "device/protocol.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

pty_pair::pty_pair()
{
    char name[64];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    slave_path = name;
    // A fresh pty echoes: the device would hear its own answers.
    struct termios t;
    tcgetattr(slave, &t);
    t.c_lflag &= ~(ECHO | ECHONL | ICANON);
    tcsetattr(slave, TCSANOW, &t);
}

pty_pair::~pty_pair()
{
    if (master >= 0)
        close(master);
    close(slave);
}

std::string pty_pair::drain_master() const
{
    return waiting_bytes(master);
}

struct termios pty_pair::settings() const
{
    struct termios t;
    std::memset(&t, 0, sizeof t);
    tcgetattr(master, &t);
    return t;
}

void pty_pair::hang_up()
{
    if (master >= 0)
        close(master);
    master = -1;
}

struct termios former_settings()
{
    // Unlike the working settings in every field a pty keeps: another speed,
    // canonical input, output processing, other control characters. No echo,
    // so nothing the device sends comes back to it.
    struct termios t;
    std::memset(&t, 0, sizeof t);
    t.c_cflag = B9600 | CS8 | CREAD | HUPCL;
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ISIG | IEXTEN;
    t.c_cc[VINTR] = 3;
    t.c_cc[VEOF] = 4;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    return t;
}

void put_former_settings(int port)
{
    struct termios t = former_settings();
    tcsetattr(port, TCSANOW, &t);
}

fake_device::fake_device(pty_pair &pty, device_script script)
    : pty_(pty), script_(std::move(script)), thread_([this] { serve(); })
{
}

fake_device::~fake_device()
{
    finish();
}

std::string fake_device::finish()
{
    if (thread_.joinable()) {
        stop_ = true;
        thread_.join();
        // A program may end without waiting for its last request to be read
        // (its reply was already waiting): take in what is still on its way.
        if (pty_.master >= 0) {
            std::string rest = pty_.drain_master();
            std::lock_guard guard(lock_);
            received_ += rest;
        }
    }
    return received();
}

std::string fake_device::received() const
{
    std::lock_guard guard(lock_);
    return received_;
}

void fake_device::serve()
{
    int pass = 0;
    while (!stop_) {
        pollfd p{pty_.master, POLLIN, 0};
        if (poll(&p, 1, 20) != 1 || !(p.revents & POLLIN))
            continue;
        unsigned char chunk[512];
        ssize_t n = read(pty_.master, chunk, sizeof chunk);
        if (n <= 0)
            continue;
        {
            std::lock_guard guard(lock_);
            received_.append(reinterpret_cast<char *>(chunk), static_cast<size_t>(n));
        }
        for (ssize_t i = 0; i < n; ++i) {
            std::string reply;
            if (chunk[i] == identify_request)
                reply = script_.identify_reply;
            else if (chunk[i] == query_request && pass == script_.hang_up_after) {
                // Unplugged while the request was on its way: no reply is lost
                // in the hang-up's discard, the one asked for never comes.
                pty_.hang_up();
                return;
            } else if (chunk[i] == query_request)
                reply = script_.query_reply(pass++);
            if (!reply.empty())
                (void)!write(pty_.master, reply.data(), reply.size());
        }
    }
}

namespace
{

std::string read_all(int file)
{
    std::string bytes;
    char chunk[4096];
    lseek(file, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(file, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<size_t>(n));
    return bytes;
}

} // namespace

captured_output capture_output(const std::function<void()> &run)
{
    std::fflush(stdout);
    std::fflush(stderr);
    int saved_out = dup(1);
    int saved_err = dup(2);
    int out = memfd_create("stdout", 0);
    int err = memfd_create("stderr", 0);
    dup2(out, 1);
    dup2(err, 2);
    run();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    captured_output result{read_all(out), read_all(err)};
    close(out);
    close(err);
    return result;
}

double seconds_taken(const std::function<void()> &run)
{
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const give_back_way give_back_ways[2] = {
    {"close_zuvo", close_zuvo},
    {"give_port_back_now", give_port_back_now},
};

void PrintTo(const give_back_way &way, std::ostream *out)
{
    *out << way.what;
}

open_watch::open_watch(const std::string &path)
    : inotify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      watch_(inotify_add_watch(inotify_, path.c_str(), IN_OPEN))
{
}

open_watch::~open_watch()
{
    close(inotify_);
}

bool open_watch::watching() const
{
    return inotify_ >= 0 && watch_ >= 0;
}

bool open_watch::opened() const
{
    pollfd p{inotify_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

int locked_by_another(const pty_pair &pty)
{
    int held = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (held >= 0 && flock(held, LOCK_EX | LOCK_NB) != 0) {
        (void)close(held);
        return -1;
    }
    return held;
}

int exclusive_by_another(const pty_pair &pty)
{
    int held = dup(pty.slave);
    if (held >= 0 && ioctl(held, TIOCEXCL) != 0) {
        (void)close(held);
        return -1;
    }
    return held;
}
