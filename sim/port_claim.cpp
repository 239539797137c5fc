#include "sim/port_claim.h"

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

// "%10d\n", and room for a longer line another program may have written.
constexpr size_t lock_text_size = 32;
constexpr int decimal_base = 10;
// Readable by everyone, as the programs that look at a lock need.
constexpr mode_t lock_file_mode = 0644;

// What the signal path needs, set up before it can be needed: the port and
// its record are complete before the flag that says they may be used.
int held_fd = -1;
struct termios kept_settings;
std::atomic<bool> settings_kept{false};
std::atomic<bool> port_held{false};
char lock_path[PATH_MAX];
std::atomic<bool> lock_held{false};
static_assert(std::atomic<bool>::is_always_lock_free);

std::string failure(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// The process id in a lock file: 0 when there is none, -1 when a file is
// there that cannot be read (taken as a live holder's), -2 when it names no
// process. Only async-signal-safe calls: the signal path reads its own back.
constexpr int no_lock = 0;
constexpr int lock_unreadable = -1;
constexpr int lock_unnamed = -2;

int read_lock_holder(const char *path)
{
    int file = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0)
        return errno == ENOENT ? no_lock : lock_unreadable;
    char text[lock_text_size] = {};
    ssize_t length = read(file, text, sizeof text - 1);
    (void)close(file);
    if (length < 0)
        return lock_unreadable;
    constexpr int most_digits = 10;
    int holder = 0;
    int digits = 0;
    ssize_t at = 0;
    while (at < length && text[at] == ' ')
        ++at;
    for (; at < length && text[at] >= '0' && text[at] <= '9' && digits < most_digits;
         ++at, ++digits)
        holder = holder * decimal_base + (text[at] - '0');
    return holder > 0 ? holder : lock_unnamed;
}

bool is_alive(int process)
{
    // EPERM: the process is there, only someone else's.
    return kill(process, 0) == 0 || errno == EPERM;
}

// A lock that cannot be read may well be a live program's: its session is
// worth more than this run.
bool held_by_another(int holder)
{
    return holder == lock_unreadable || (holder > 0 && holder != getpid() && is_alive(holder));
}

std::string held_by_lock(const std::string &path, const std::string &lock)
{
    int holder = read_lock_holder(lock.c_str());
    return path + " is held by another program (lock file " + lock +
           (holder > 0 ? " of process " + std::to_string(holder) : "") + ")";
}

enum class lock_outcome { taken, held_elsewhere, unavailable };

// Written whole under a name of our own, then linked to the lock's name, so
// nobody ever reads a lock without its process id, and of two that link at
// once exactly one succeeds.
lock_outcome link_lock(const std::string &path)
{
    std::string temporary = std::string(lock_folder) + "/LTMP." + std::to_string(getpid());
    int file = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    lock_file_mode);
    if (file < 0)
        return lock_outcome::unavailable;
    char text[lock_text_size];
    int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    bool written = write(file, text, static_cast<size_t>(length)) == length;
    written = close(file) == 0 && written;
    int linked = written ? link(temporary.c_str(), path.c_str()) : -1;
    int link_error = errno;
    (void)unlink(temporary.c_str());
    if (linked == 0)
        return lock_outcome::taken;
    return written && link_error == EEXIST ? lock_outcome::held_elsewhere
                                           : lock_outcome::unavailable;
}

lock_outcome take_lock(const std::string &path)
{
    if (path.size() >= sizeof lock_path)
        return lock_outcome::unavailable;
    // A second look for a lock that came between the first and the link.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int holder = read_lock_holder(path.c_str());
        if (held_by_another(holder))
            return lock_outcome::held_elsewhere;
        // Left by a process that is gone, or naming none: it holds nothing.
        if (holder != no_lock)
            (void)unlink(path.c_str());
        lock_outcome outcome = link_lock(path);
        if (outcome != lock_outcome::held_elsewhere) {
            if (outcome == lock_outcome::taken) {
                std::memcpy(lock_path, path.c_str(), path.size() + 1);
                lock_held = true;
            }
            return outcome;
        }
    }
    return lock_outcome::held_elsewhere;
}

void drop_lock()
{
    if (!lock_held.exchange(false))
        return;
    // Only while it still names us: one made by someone who found ours
    // stale is theirs.
    if (read_lock_holder(lock_path) == getpid())
        (void)unlink(lock_path);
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
    char resolved[PATH_MAX];
    std::string device = realpath(path.c_str(), resolved) != nullptr ? resolved : path;
    size_t slash = device.rfind('/');
    std::string name = slash == std::string::npos ? device : device.substr(slash + 1);
    return std::string(lock_folder) + "/LCK.." + name;
}

claimed_line claim_line(const std::string &path)
{
    claimed_line line;
    line.path = path;
    // Looked at before the port is even opened: an open alone raises a real
    // port's modem lines in the holder's session.
    std::string lock = lock_file_of(path);
    if (held_by_another(read_lock_holder(lock.c_str())))
        return refused(line, claim_result::held, held_by_lock(path, lock));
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
    if (take_lock(lock) == lock_outcome::held_elsewhere)
        return refused(line, claim_result::held, held_by_lock(path, lock));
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
    (void)ioctl(line.fd, TIOCNXCL);
    drop_lock();
    (void)close(line.fd);
    line.fd = -1;
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
}

void give_line_back_now()
{
    if (port_held.exchange(false)) {
        if (settings_kept.exchange(false))
            (void)tcsetattr(held_fd, TCSANOW, &kept_settings);
        (void)ioctl(held_fd, TIOCNXCL);
    }
    // Apart: a signal between the lock's link and the port's hold still
    // finds the lock file, and removes it.
    drop_lock();
}
