#include "serial/hold/port_hold.h"

#include "serial/hold/lock_file.h"
#include "serial/hold/low_latency.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/file.h>
#include <sys/ioctl.h>

namespace
{

// The port in exclusive mode for this process, from just before the mode is
// set until it is lifted again, for the signal path.
std::atomic<int> exclusive_port{-1};
static_assert(std::atomic<int>::is_always_lock_free);

port_hold refused(hold_result why)
{
    port_hold hold;
    hold.result = why;
    return hold;
}

// The port held by the lock at look's path: its holder, or 0 when the lock
// names none that can be read.
port_hold held_by_lock(port_hold look, int holder)
{
    look.result = hold_result::held_by_lock_file;
    look.holder = holder > 0 ? holder : 0;
    return look;
}

// A pseudo-terminal master is a new terminal at every open of the
// multiplexer, so nobody else can hold it, and it has no name of its own to
// lock by: a lock would be on the multiplexer, which every master shares.
bool is_new_pty_master(int port)
{
    unsigned pty_number = 0;
    return ioctl(port, TIOCGPTN, &pty_number) == 0;
}

// What the hold changed on the port goes back with it: the driver's
// low-latency mode (given back only to the port it was read from) and
// exclusive mode, which outlives the descriptor on a port whose other side
// stays open (a pseudo-terminal). Async-signal-safe: ioctl only.
void give_back_port_modes(int port)
{
    give_low_latency_back(low_latency_port());
    if (port >= 0)
        (void)ioctl(port, TIOCNXCL);
}

} // namespace

port_hold look_at_lock(const char *path)
{
    port_lock lock = look_for_lock(path);
    port_hold look;
    std::memcpy(look.lock_path, lock.path, sizeof look.lock_path);
    return lock.holder == no_lock_holder ? look : held_by_lock(look, lock.holder);
}

port_hold hold_port(int port, const port_hold &look)
{
    // Root opens through another program's exclusive mode: it still means
    // the port is taken.
    int exclusive = 0;
    if (ioctl(port, TIOCGEXCL, &exclusive) == 0 && exclusive != 0)
        return refused(hold_result::in_exclusive_mode);
    if (!is_new_pty_master(port)) {
        if (flock(port, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            return refused(hold_result::locked_with_flock);
        // Where no lock file can be made (no lock folder, or none we may
        // write), flock and exclusive mode still hold the port. Refused, it
        // still takes away whatever it left in the lock folder.
        int holder = no_lock_holder;
        if (lock_port(look.lock_path, holder) == lock_held_elsewhere) {
            unlock_port();
            return held_by_lock(look, holder);
        }
    }
    // Known to the signal path before the mode is set, so that no ending
    // from here on leaves the port in it. While we hold it, nobody else
    // (root aside) can open the port at all.
    exclusive_port = port;
    (void)ioctl(port, TIOCEXCL);
    // Only once nobody else can open the port: the driver's mode is changed
    // for this process alone, and the signal path already gives it back.
    set_low_latency(port);
    return {};
}

void give_hold_back()
{
    // The marks go only once all is given back, so a signal meanwhile
    // repeats the give-back rather than cutting it short.
    give_back_port_modes(exclusive_port.load());
    unlock_port();
    exclusive_port = -1;
}

void give_hold_back_now()
{
    // Taken once: a second call finds nothing to do. The lock file's own mark
    // goes only once the lock is gone.
    give_back_port_modes(exclusive_port.exchange(-1));
    unlock_port();
}
