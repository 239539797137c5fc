#include "tests/faults/device_player.h"

#include "tests/support/files.h"
#include "tests/support/through_emulator.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The unplugging waits this long after the device's last write, so nothing
// it wrote can still be on its way into the port's input.
constexpr double settle_seconds = 0.1;
constexpr double idle_poll_seconds = 0.02;
constexpr double unplug_poll_seconds = 0.01;
constexpr int quiet_ms = 50;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void write_file(const std::string &path, const std::string &content)
{
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0)
        fail("create " + path);
    ssize_t written = write(file, content.data(), content.size());
    close(file);
    if (written != static_cast<ssize_t>(content.size()))
        fail("write " + path);
}

std::string contents_or_why(const std::string &path)
{
    return whole_file(path).value_or("(cannot open: " + std::string(std::strerror(errno)) + ")");
}

// Bytes left in the port's input from before the run. They go in under raw
// settings, so that nothing in them acts as a control character and the
// count of waiting bytes shows when they have all arrived.
void put_stale_input(case_port &port, const struct termios &former, const std::string &stale)
{
    struct termios raw = former;
    raw.c_iflag = 0;
    raw.c_lflag = 0;
    if (tcsetattr(port.slave, TCSANOW, &raw) != 0)
        fail("raw settings on " + port.slave_path);
    if (write(port.master, stale.data(), stale.size()) != static_cast<ssize_t>(stale.size()))
        fail("stale input for " + port.slave_path);
    double until = steady_seconds() + 5;
    while (waiting_count(port.slave) < static_cast<int>(stale.size()) && steady_seconds() < until)
        usleep(1000);
    if (waiting_count(port.slave) != static_cast<int>(stale.size()))
        throw std::runtime_error("stale input never reached " + port.slave_path);
}

// Every descriptor the harness opens is close-on-exec: the cases run side by
// side, and one case's program must not inherit another case's ports.
void open_pty(case_port &port, const struct termios &former, const std::string &stale)
{
    port.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port.master < 0)
        fail("posix_openpt");
    char name[64];
    if (grantpt(port.master) != 0 || unlockpt(port.master) != 0 ||
        ptsname_r(port.master, name, sizeof name) != 0)
        fail("pty slave");
    port.slave_path = name;
    port.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port.slave < 0)
        fail("open " + port.slave_path);
    if (!stale.empty())
        put_stale_input(port, former, stale);
    if (tcsetattr(port.slave, TCSANOW, &former) != 0 || tcgetattr(port.master, &port.former) != 0)
        fail("settings of " + port.slave_path);
    struct stat status;
    if (fstat(port.slave, &status) != 0)
        fail("stat " + port.slave_path);
    port.slave_device = status.st_rdev;
}

const char *device_name(size_t index)
{
    return candidate_paths[index] + std::strlen("/dev/");
}

} // namespace

case_ports::case_ports(const fault_case &c)
{
    char folder[] = "/tmp/zuvo-faults-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        fail("mkdtemp");
    folder_ = folder;
    watcher_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watcher_ < 0)
        fail("inotify_init1");
    for (size_t index = 0; index < ports.size(); ++index) {
        const candidate &cand = c.candidates[index];
        case_port &port = ports[index];
        std::string watched;
        switch (cand.kind) {
        case candidate_kind::absent:
            continue;
        case candidate_kind::regular_file:
            port.file_path = folder_ + "/" + device_name(index);
            write_file(port.file_path, cand.file_content);
            watched = port.file_path;
            break;
        case candidate_kind::silent_pty:
        case candidate_kind::simulated:
            open_pty(port, cand.former_settings, cand.stale);
            watched = port.slave_path;
            break;
        }
        // Opens, not closes: a program another case starts at the wrong
        // moment inherits the file's descriptor from its creation until its
        // exec, and its close would count.
        port.watch = inotify_add_watch(watcher_, watched.c_str(), IN_OPEN | IN_MODIFY);
        if (port.watch < 0)
            fail("inotify_add_watch " + watched);
    }
}

case_ports::~case_ports()
{
    for (case_port &port : ports) {
        if (port.master >= 0)
            close(port.master);
        if (port.slave >= 0)
            close(port.slave);
        if (!port.file_path.empty())
            unlink(port.file_path.c_str());
    }
    if (watcher_ >= 0)
        close(watcher_);
    if (!folder_.empty())
        rmdir(folder_.c_str());
}

std::vector<device_at> case_ports::devices() const
{
    std::vector<device_at> devices;
    for (size_t index = 0; index < ports.size(); ++index) {
        const case_port &port = ports[index];
        if (!port.slave_path.empty())
            devices.push_back({device_name(index), port.slave_path});
        else if (!port.file_path.empty())
            devices.push_back({device_name(index), port.file_path});
    }
    return devices;
}

after_run case_ports::look_after() const
{
    // The events first: reading the files back opens them too.
    after_run after;
    alignas(inotify_event) char events[8192];
    ssize_t n;
    while ((n = read(watcher_, events, sizeof events)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + at);
            for (size_t index = 0; index < ports.size(); ++index) {
                if (ports[index].watch != event->wd)
                    continue;
                after.opens[index] += (event->mask & IN_OPEN) != 0;
                after.modified[index] |= (event->mask & IN_MODIFY) != 0;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    for (size_t index = 0; index < ports.size(); ++index) {
        const case_port &port = ports[index];
        struct termios now;
        if (port.master >= 0 && tcgetattr(port.master, &now) == 0)
            after.settings[index] = now;
        if (!port.file_path.empty())
            after.file_content[index] = contents_or_why(port.file_path);
    }
    return after;
}

namespace
{

struct pending_write {
    double at;
    std::string bytes;
};

struct player {
    int index = 0;
    case_port *port = nullptr;
    const candidate *cand = nullptr;
    bool identified = false;
    int passes = 0;
    bool unplugging = false;
    std::deque<pending_write> pending;
    double last_write = 0;
};

struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
};

file_identity identify(const std::string &path)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return {};
    return {status.st_dev, status.st_ino, true};
}

// What the program holds open right now. pid is the process started through
// with-devices, which becomes the program itself at the end of its exec chain;
// the view says whether it has.
descriptor_view look_at_descriptors(pid_t pid, const file_identity &program, const player &p,
                                    double at, unsigned char request)
{
    descriptor_view view;
    view.at = at;
    view.port = p.index;
    view.request = request;
    std::string proc = "/proc/" + std::to_string(pid);
    std::string comm = contents_or_why(proc + "/comm");
    view.comm = comm.substr(0, comm.find('\n'));
    file_identity exe = identify(proc + "/exe");
    view.is_program =
        exe.known && program.known && exe.device == program.device && exe.inode == program.inode;

    DIR *folder = opendir((proc + "/fd").c_str());
    if (folder == nullptr)
        return view;
    while (dirent *entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        held_descriptor held;
        held.number = std::atoi(entry->d_name);
        std::string link = proc + "/fd/" + entry->d_name;
        char target[256];
        ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        held.target = length > 0 ? std::string(target, static_cast<size_t>(length)) : "?";
        struct stat status;
        held.is_port = stat(link.c_str(), &status) == 0 && S_ISCHR(status.st_mode) &&
                       status.st_rdev == p.port->slave_device;
        view.held.push_back(held);
    }
    closedir(folder);
    std::sort(
        view.held.begin(), view.held.end(),
        [](const held_descriptor &a, const held_descriptor &b) { return a.number < b.number; });
    return view;
}

void queue_write(player &p, double at, const std::string &bytes)
{
    // One device, one line: a late answer holds back the ones after it.
    if (!p.pending.empty())
        at = std::max(at, p.pending.back().at);
    p.pending.push_back({at, bytes});
}

void take_request(player &p, unsigned char byte, double at, device_trace &trace, pid_t pid,
                  const file_identity &program)
{
    const bool simulated = p.cand->kind == candidate_kind::simulated;
    const simulated_device &device = p.cand->device;
    if (byte == identify_request && !p.identified) {
        p.identified = true;
        trace.views.push_back(look_at_descriptors(pid, program, p, at, byte));
        if (simulated)
            for (const burst &b : device.identify_reply)
                queue_write(p, at + b.after, b.bytes);
        return;
    }
    if (byte != query_request)
        return; // in the trace already; the checks judge it
    int pass = p.passes++;
    if (pass == 0)
        trace.views.push_back(look_at_descriptors(pid, program, p, at, byte));
    if (!simulated || p.unplugging || pass >= query_count)
        return;
    if (pass == device.hang_up_at) {
        // Unplugged once the program has read everything sent before, so no
        // reply is lost in the discard that comes with a hang-up.
        p.unplugging = true;
        p.pending.clear();
        return;
    }
    const query_answer &answer = device.answers[static_cast<size_t>(pass)];
    if (!answer.bytes.empty())
        queue_write(p, at + answer.after, answer.bytes);
}

} // namespace

device_trace play_devices(case_ports &ports, const fault_case &c, pid_t pid,
                          const std::string &program, const std::atomic<bool> &stop)
{
    device_trace trace;
    // A cross build's program runs inside the emulator, the one process of
    // that name in the chain with-devices starts.
    file_identity program_identity = identify(through_emulator({program}).front());
    std::vector<player> players;
    for (size_t index = 0; index < ports.ports.size(); ++index)
        if (ports.ports[index].master >= 0) {
            player p;
            p.index = static_cast<int>(index);
            p.port = &ports.ports[index];
            p.cand = &c.candidates[index];
            players.push_back(p);
        }

    for (bool last_round = false; !last_round;) {
        // Once the program has ended, its last bytes may still be on their
        // way to the masters: they are collected until the ports stay quiet.
        last_round = stop.load();
        double now = steady_seconds();
        double wake = now + idle_poll_seconds;
        std::vector<pollfd> polls;
        std::vector<player *> polled;
        for (player &p : players) {
            if (p.port->master < 0)
                continue;
            polls.push_back({p.port->master, POLLIN, 0});
            polled.push_back(&p);
            if (!p.pending.empty())
                wake = std::min(wake, p.pending.front().at);
            if (p.unplugging)
                wake = std::min(wake, now + unplug_poll_seconds);
        }
        int timeout_ms = last_round ? quiet_ms : static_cast<int>(std::ceil((wake - now) * 1000));
        if (poll(polls.data(), polls.size(), std::max(timeout_ms, 0)) < 0 && errno != EINTR)
            fail("poll");

        for (size_t i = 0; i < polls.size(); ++i) {
            if (!(polls[i].revents & POLLIN))
                continue;
            player &p = *polled[i];
            char chunk[1024];
            ssize_t n = read(p.port->master, chunk, sizeof chunk);
            if (n <= 0)
                continue;
            last_round = false; // not quiet yet
            double at = steady_seconds();
            trace.events.push_back(
                {at, p.index, event_kind::received, std::string(chunk, static_cast<size_t>(n))});
            for (ssize_t k = 0; k < n; ++k)
                take_request(p, static_cast<unsigned char>(chunk[k]), at, trace, pid,
                             program_identity);
        }
        if (stop.load())
            continue; // nothing more is sent to a program that has ended

        for (player &p : players) {
            while (p.port->master >= 0 && !p.pending.empty() &&
                   p.pending.front().at <= steady_seconds()) {
                const std::string &bytes = p.pending.front().bytes;
                if (write(p.port->master, bytes.data(), bytes.size()) !=
                    static_cast<ssize_t>(bytes.size()))
                    fail("write to " + p.port->slave_path);
                p.last_write = steady_seconds();
                trace.events.push_back({p.last_write, p.index, event_kind::sent, bytes});
                p.pending.pop_front();
            }
            if (p.unplugging && p.port->master >= 0 &&
                steady_seconds() - p.last_write >= settle_seconds &&
                waiting_count(p.port->slave) == 0) {
                close(p.port->master);
                p.port->master = -1;
                trace.events.push_back({steady_seconds(), p.index, event_kind::unplugged, ""});
            }
        }
    }
    return trace;
}
