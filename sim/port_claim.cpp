#include "sim/port_claim.h"

#include "serial/low_latency.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// What the signal path needs, set up before it can be needed: the port and
// its record are complete before the flag that says they may be used.
int held_fd = -1;
struct termios kept_settings;
std::atomic<bool> settings_kept{false};
std::atomic<bool> port_held{false};
static_assert(std::atomic<bool>::is_always_lock_free);

std::string failure(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

std::string held_by_lock(const std::string &path, int holder)
{
    char lock[PATH_MAX] = {};
    (void)lock_path_of(path.c_str(), lock);
    return path + " is held by another program (lock file " + lock +
           (holder > 0 ? " of process " + std::to_string(holder) : "") + ")";
}

claimed_line refused(claimed_line line, claim_result result, std::string problem)
{
    if (line.fd >= 0)
        (void)close(line.fd); // flock goes with it; nothing else was changed
    line.fd = -1;
    line.result = result;
    line.problem = std::move(problem);
    return line;
}

} // namespace

std::string lock_file_of(const std::string &path)
{
    char lock[PATH_MAX] = {};
    (void)lock_path_of(path.c_str(), lock);
    return lock;
}

claimed_line claim_line(const std::string &path)
{
    claimed_line line;
    line.path = path;
    // Looked at before the port is even opened: an open alone raises a real
    // port's modem lines in the holder's session.
    if (int holder = lock_holder(path.c_str()); holder != no_lock_holder)
        return refused(line, claim_result::held, held_by_lock(path, holder));
    // Without O_NONBLOCK an open of a port whose carrier is down waits for
    // it; the loop never blocks anyway.
    line.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line.fd < 0) {
        if (errno == EBUSY)
            return refused(line, claim_result::held,
                           path + " is held by another program (in exclusive mode)");
        return refused(line, claim_result::unusable, failure("cannot open " + path));
    }
    struct termios probe;
    if (tcgetattr(line.fd, &probe) != 0)
        return refused(line, claim_result::unusable,
                       errno == ENOTTY ? path + " is not a terminal"
                                       : failure("cannot read the settings of " + path));
    // Root opens through another program's exclusive mode: it still means
    // the port is taken.
    int exclusive = 0;
    if (ioctl(line.fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0)
        return refused(line, claim_result::held,
                       path + " is held by another program (in exclusive mode)");
    if (flock(line.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return refused(line, claim_result::held,
                       path + " is held by another program (locked with flock)");
    // Where no lock file can be made (no lock folder, or none we may write),
    // flock and exclusive mode still hold the port.
    if (lock_port(path.c_str()) == lock_held_elsewhere)
        return refused(line, claim_result::held, held_by_lock(path, lock_holder(path.c_str())));
    held_fd = line.fd;
    port_held = true;
    // While we play on it, nobody else (root aside) can open it at all.
    (void)ioctl(line.fd, TIOCEXCL);
    line.result = claim_result::claimed;
    return line;
}

std::string set_up_line(claimed_line &line, const struct termios &settings)
{
    if (tcgetattr(line.fd, &kept_settings) != 0)
        return failure("cannot read the settings of " + line.path);
    settings_kept = true;
    set_low_latency(line.fd);
    // Whatever came before the simulator was there is no part of a run.
    (void)tcflush(line.fd, TCIOFLUSH);
    if (tcsetattr(line.fd, TCSANOW, &settings) != 0)
        return failure("cannot set up " + line.path);
    return "";
}

void give_line_back(claimed_line &line)
{
    if (line.fd < 0)
        return;
    // A signal in the middle would find the port half given back: none
    // comes until it is whole.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    (void)sigprocmask(SIG_BLOCK, &all, &before);
    port_held = false;
    // Our last answer still on its way goes out at the settings it was
    // written with.
    if (settings_kept.exchange(false))
        (void)tcsetattr(line.fd, TCSADRAIN, &kept_settings);
    give_low_latency_back(line.fd);
    (void)ioctl(line.fd, TIOCNXCL);
    unlock_port();
    (void)close(line.fd);
    line.fd = -1;
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
}

void give_line_back_now()
{
    if (port_held.exchange(false)) {
        if (settings_kept.exchange(false))
            (void)tcsetattr(held_fd, TCSANOW, &kept_settings);
        give_low_latency_back(held_fd);
        (void)ioctl(held_fd, TIOCNXCL);
    }
    // Apart: a signal between the lock's link and the port's hold still
    // finds the lock file, and removes it.
    unlock_port();
}
