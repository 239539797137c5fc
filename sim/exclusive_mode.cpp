#include "sim/exclusive_mode.h"

#include <cstddef>
#include <cstring>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{

// Room for many events at once: each is 16 bytes, the watch has no name.
constexpr size_t events_room = 4096;

// The simulator's own descriptor of the slave, held for its whole life.
constexpr long own_descriptions = 1;

bool is_exclusive(int slave)
{
    int exclusive = 0;
    return ioctl(slave, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

} // namespace

// Takes in every event that waits. The kernel reports an open at every open
// that succeeds and a close when the last descriptor of that open goes, so
// their difference is what is open now, dup'ed, inherited or passed on
// descriptors included.
void count_slave_opens(slave_opens &opens)
{
    if (opens.watch < 0)
        return;
    alignas(inotify_event) char events[events_room];
    for (;;) {
        ssize_t length = read(opens.watch, events, sizeof events);
        if (length <= 0)
            return;
        for (ssize_t at = 0; at < length;) {
            inotify_event event;
            std::memcpy(&event, events + at, sizeof event);
            if ((event.mask & IN_OPEN) != 0)
                ++opens.open;
            if ((event.mask & IN_CLOSE) != 0)
                --opens.open;
            // Events were lost: nobody can tell any more who has it open.
            if ((event.mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0)
                opens.complete = false;
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
}

bool watch_slave_opens(slave_opens &opens, const std::string &path)
{
    opens.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (opens.watch < 0)
        return false;
    opens.open = 0;
    opens.complete = inotify_add_watch(opens.watch, path.c_str(), IN_OPEN | IN_CLOSE) >= 0;
    return opens.complete;
}

bool lift_stale_exclusive_mode(slave_opens &opens, int slave)
{
    if (opens.watch < 0)
        return false;
    // The mode is looked at before the count: whoever set it had the slave
    // open first, so its open is counted by then. Counted at every turn all
    // the same, so that the events never pile up.
    bool exclusive = is_exclusive(slave);
    count_slave_opens(opens);
    if (!exclusive)
        return false;
    // Without a complete count a run that still goes on may be the holder: it
    // keeps its mode, and the next run is refused until this one ends.
    if (!opens.complete || opens.open > own_descriptions)
        return false;
    // Nobody is left to hold the mode: a run that ended without giving the
    // port back set it, and the next run must find the device.
    return ioctl(slave, TIOCNXCL) == 0;
}

void stop_watching(slave_opens &opens)
{
    if (opens.watch >= 0)
        (void)close(opens.watch);
    opens.watch = -1;
    opens.complete = false;
}
