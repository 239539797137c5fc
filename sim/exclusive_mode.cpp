#include "sim/exclusive_mode.h"

#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{

// Room for many events at once: each is 16 bytes, the watch has no name.
constexpr size_t events_room = 4096;

bool is_exclusive(int slave)
{
    int exclusive = 0;
    return ioctl(slave, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

int open_slave(const std::string &path)
{
    return open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
}

// Takes in every event that waits: whether any was a close.
bool take_closes(slave_closes &closes)
{
    bool closed = false;
    alignas(inotify_event) char events[events_room];
    for (;;) {
        ssize_t length = read(closes.watch, events, sizeof events);
        if (length <= 0)
            return closed;
        for (ssize_t at = 0; at < length;) {
            inotify_event event;
            std::memcpy(&event, events + at, sizeof event);
            if ((event.mask & IN_CLOSE) != 0)
                closed = true;
            // Events lost, or the watch gone: from now on the look comes
            // without a wake-up.
            if ((event.mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0)
                closes.blind = true;
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
}

// The kernel's own answer: the master reports a hang-up once no descriptor
// of the slave is open, and the simulator's is set aside for the look. The
// mode goes first, or the simulator (root aside) could not open its slave
// again; it is back within the same few calls when someone is there.
bool nobody_else_has_it(int master, int &slave, const std::string &path)
{
    (void)ioctl(slave, TIOCNXCL);
    (void)close(slave);
    pollfd master_side{master, POLLIN, 0};
    bool nobody = poll(&master_side, 1, 0) == 1 && (master_side.revents & POLLHUP) != 0;
    slave = open_slave(path);
    if (!nobody && slave >= 0)
        (void)ioctl(slave, TIOCEXCL);
    return nobody;
}

} // namespace

bool watch_slave_closes(slave_closes &closes, const std::string &path)
{
    closes.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    closes.blind = closes.watch < 0 || inotify_add_watch(closes.watch, path.c_str(), IN_CLOSE) < 0;
    return !closes.blind;
}

bool lift_stale_exclusive_mode(slave_closes &closes, int master, int &slave,
                               const std::string &path)
{
    bool closed = closes.watch >= 0 && take_closes(closes);
    // A look whose open failed (another program set the mode in its few
    // calls): the slave comes back once the mode is gone.
    if (slave < 0) {
        slave = open_slave(path);
        if (slave < 0)
            return false;
    }
    if (!is_exclusive(slave)) {
        closes.close_seen = false;
        return false;
    }
    // The look's own close wakes the next look, a look_gap later, so a close
    // folded into it is looked at too.
    closes.close_seen = closes.close_seen || closed || closes.blind;
    auto now = std::chrono::steady_clock::now();
    if (!closes.close_seen || now - closes.last_look < look_gap)
        return false;
    closes.close_seen = false;
    closes.last_look = now;
    return nobody_else_has_it(master, slave, path);
}

void stop_watching(slave_closes &closes)
{
    if (closes.watch >= 0)
        (void)close(closes.watch);
    closes.watch = -1;
    closes.blind = true;
}
