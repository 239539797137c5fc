#include "serial/hold/low_latency.h"

#include <atomic>
#include <linux/serial.h>
#include <sys/ioctl.h>

namespace
{

// The record as found, and the port it was found on and changed. The port is
// published only once the record is whole, so a signal handler that sees it
// puts back a whole record; -1 when nothing is to be given back.
struct serial_struct found_record;
std::atomic<int> changed_port{-1};
static_assert(std::atomic<int>::is_always_lock_free);

} // namespace

void set_low_latency(int port)
{
    if (port < 0)
        return;
    // A pseudo-terminal, and a driver with no serial record, refuse the read:
    // then there is nothing to set and nothing to give back.
    struct serial_struct found = {};
    if (ioctl(port, TIOCGSERIAL, &found) != 0)
        return;
    // Whoever set it (a udev rule, the user) wants it so after the run too.
    if ((found.flags & ASYNC_LOW_LATENCY) != 0)
        return;
    struct serial_struct wanted = found;
    wanted.flags |= ASYNC_LOW_LATENCY;
    // Published before the change: a signal in between puts back a record
    // the port still has, which changes nothing.
    changed_port = -1;
    found_record = found;
    changed_port = port;
    if (ioctl(port, TIOCSSERIAL, &wanted) != 0)
        changed_port = -1;
}

void give_low_latency_back(int port)
{
    // The mark is cleared only once the record is back, so a signal meanwhile
    // repeats the give-back rather than cutting it short; putting the same
    // record back twice changes nothing.
    if (port < 0 || changed_port.load() != port)
        return;
    (void)ioctl(port, TIOCSSERIAL, &found_record);
    int expected = port;
    (void)changed_port.compare_exchange_strong(expected, -1);
}

int low_latency_port()
{
    return changed_port.load();
}
