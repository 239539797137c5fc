#include "sim/line_hold.h"

#include "serial/hold/port_hold.h"
#include "sim/problem.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// What the signal path needs, set up before it can be needed: the port and
// its record are complete before the flag that says they may be used.
int held_fd = -1;
struct termios kept_settings;
std::atomic<bool> settings_kept{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The one line that says who holds the port, and how.
std::string held_by_another(const std::string &path, const port_hold &hold)
{
    std::string how;
    switch (hold.result) {
    case hold_result::in_exclusive_mode:
        how = "in exclusive mode";
        break;
    case hold_result::locked_with_flock:
        how = "locked with flock";
        break;
    case hold_result::held_by_lock_file:
    case hold_result::ok:
        how = std::string("lock file ") + hold.lock_path +
              (hold.holder > 0 ? " of process " + std::to_string(hold.holder) : "");
        break;
    }
    return path + " is held by another program (" + how + ")";
}

held_line refused(held_line line, line_hold_result result, std::string problem)
{
    if (line.fd >= 0)
        (void)close(line.fd); // flock goes with it; nothing else was changed
    line.fd = -1;
    line.result = result;
    line.problem = std::move(problem);
    return line;
}

} // namespace

held_line hold_line(const std::string &path)
{
    held_line line;
    line.path = path;
    // Looked at before the port is even opened: an open alone raises a real
    // port's modem lines in the holder's session.
    port_hold look = look_at_lock(path.c_str());
    if (look.result != hold_result::ok)
        return refused(line, line_hold_result::held_by_another, held_by_another(path, look));
    // Without O_NONBLOCK an open of a port whose carrier is down waits for
    // it; the loop never blocks anyway.
    line.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line.fd < 0) {
        if (errno == EBUSY)
            return refused(line, line_hold_result::held_by_another,
                           held_by_another(path, {.result = hold_result::in_exclusive_mode}));
        return refused(line, line_hold_result::unusable, failure("cannot open " + path));
    }
    struct termios probe;
    if (tcgetattr(line.fd, &probe) != 0)
        return refused(line, line_hold_result::unusable,
                       errno == ENOTTY ? path + " is not a terminal"
                                       : failure("cannot read the settings of " + path));
    if (port_hold hold = hold_port(line.fd, look); hold.result != hold_result::ok)
        return refused(line, line_hold_result::held_by_another, held_by_another(path, hold));
    held_fd = line.fd;
    line.result = line_hold_result::ok;
    return line;
}

std::string set_up_line(held_line &line, const struct termios &settings)
{
    if (tcgetattr(line.fd, &kept_settings) != 0)
        return failure("cannot read the settings of " + line.path);
    settings_kept = true;
    // Whatever came before the simulator was there is no part of a run.
    (void)tcflush(line.fd, TCIOFLUSH);
    if (tcsetattr(line.fd, TCSANOW, &settings) != 0)
        return failure("cannot set up " + line.path);
    return "";
}

void give_line_back(held_line &line)
{
    if (line.fd < 0)
        return;
    // A signal in the middle would find the port half given back: none
    // comes until it is whole.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    (void)sigprocmask(SIG_BLOCK, &all, &before);
    // Our last answer still on its way goes out at the settings it was
    // written with.
    if (settings_kept.exchange(false))
        (void)tcsetattr(line.fd, TCSADRAIN, &kept_settings);
    give_hold_back();
    (void)close(line.fd);
    line.fd = -1;
    held_fd = -1;
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
}

void give_line_back_now()
{
    if (settings_kept.exchange(false))
        (void)tcsetattr(held_fd, TCSANOW, &kept_settings);
    // Whatever of the hold was taken, from the lock's link on, is given back.
    give_hold_back_now();
}
