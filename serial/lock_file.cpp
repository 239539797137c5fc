#include "serial/lock_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

const char *lock_folder = default_lock_folder;

namespace
{

// "%10d\n", and room for an older holder's longer line.
constexpr int lock_text_room = 32;
// Readable by everyone, as the programs that look at a lock need.
constexpr mode_t lock_file_mode = 0644;

// The lock this process holds. The path is complete before the flag is set,
// and the flag is taken once, so the signal path and the restore never both
// remove it, and a path half written is never used.
char held_path[PATH_MAX];
std::atomic<bool> holding{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The temporary name of a lock being made, known to the signal path from
// before the file exists until it is gone: a removal that failed is tried
// again at every give-back, so that no file of this run stays in the folder.
char temporary_path[PATH_MAX];
std::atomic<bool> temporary_left{false};

void remove_temporary()
{
    if (unlink(temporary_path) == 0)
        temporary_left = false;
}

bool make_path(char (&out)[PATH_MAX], const char *format, const char *name)
{
    int length = std::snprintf(out, sizeof out, format, lock_folder, name);
    return length > 0 && length < static_cast<int>(sizeof out);
}

// What a look at a lock file finds: a process id, or one of these.
constexpr int no_lock_file = 0;
constexpr int holder_unnamed = -2; // a file naming no process at all

// Reads the process id a lock file holds: the ten ASCII characters, or the
// four raw bytes of the oldest lock format. Only async-signal-safe calls, as
// the signal path reads its own lock back before removing it.
//
// The lock folder is everyone's, so whatever sits at the name may have been
// put there to stop us: a FIFO whose open would wait for a writer for ever,
// a device node, a socket, a link. The open never waits, and anything but a
// regular file is nobody's lock to judge stale: the port counts as held.
int read_holder(const char *lock_path)
{
    int file = open(lock_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0)
        return errno == ENOENT ? no_lock_file : lock_holder_unreadable;
    struct stat found = {};
    if (fstat(file, &found) != 0 || !S_ISREG(found.st_mode)) {
        (void)close(file);
        return lock_holder_unreadable;
    }
    char text[lock_text_room] = {};
    ssize_t length = read(file, text, sizeof text - 1);
    (void)close(file);
    if (length < 0)
        return lock_holder_unreadable;
    if (length == static_cast<ssize_t>(sizeof(int)) && text[0] != ' ' &&
        (text[0] < '0' || text[0] > '9')) {
        int binary = 0;
        std::memcpy(&binary, text, sizeof binary);
        return binary > 0 ? binary : holder_unnamed;
    }
    // Ten digits at most, as the format has room for: more would overflow.
    constexpr int most_digits = 10;
    constexpr int decimal_base = 10;
    int holder = 0;
    ssize_t at = 0;
    while (at < length && text[at] == ' ')
        ++at;
    for (int digits = 0; at < length && text[at] >= '0' && text[at] <= '9' && digits < most_digits;
         ++at, ++digits) {
        int digit = text[at] - '0';
        if (holder > (INT_MAX - digit) / decimal_base)
            return holder_unnamed;
        holder = holder * decimal_base + digit;
    }
    return holder > 0 ? holder : holder_unnamed;
}

bool is_alive(int process)
{
    // EPERM: the process is there, it is only someone else's.
    return process > 0 && (kill(process, 0) == 0 || errno == EPERM);
}

// A lock that cannot be read may well be a live program's: its session is
// worth more than this run's port.
bool held_elsewhere(int holder)
{
    return holder == lock_holder_unreadable ||
           (holder > 0 && holder != getpid() && is_alive(holder));
}

// A lock file made whole under a name of our own, then linked to its real
// name: another program never sees a lock without its process id in it, and
// of two programs linking at once exactly one gets it.
int link_new_lock(const char *lock_path)
{
    char own_name[lock_text_room];
    (void)std::snprintf(own_name, sizeof own_name, "LTMP.%d", static_cast<int>(getpid()));
    if (temporary_left)
        remove_temporary();
    if (temporary_left || !make_path(temporary_path, "%s/%s", own_name))
        return lock_unavailable;
    temporary_left = true;
    int file =
        open(temporary_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, lock_file_mode);
    if (file < 0) {
        temporary_left = false; // none made: one already there is not ours
        return lock_unavailable;
    }
    char text[lock_text_room];
    int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    bool written = write(file, text, static_cast<size_t>(length)) == length;
    written = close(file) == 0 && written;
    // Held from before the link, so a signal right after it still removes
    // the lock; the give-back removes a lock only while it names this process.
    std::memcpy(held_path, lock_path, sizeof held_path);
    holding = written;
    int linked = written ? link(temporary_path, lock_path) : -1;
    int link_error = errno;
    if (linked != 0)
        holding = false;
    remove_temporary();
    if (linked == 0)
        return lock_taken;
    return written && link_error == EEXIST ? lock_held_elsewhere : lock_unavailable;
}

} // namespace

bool lock_path_of(const char *path, char (&out)[PATH_MAX])
{
    // The name other programs give the port: the device the path leads to,
    // so a link to ttyUSB0 and ttyUSB0 itself share one lock.
    char resolved[PATH_MAX];
    const char *device = realpath(path, resolved) != nullptr ? resolved : path;
    const char *slash = std::strrchr(device, '/');
    return make_path(out, "%s/LCK..%s", slash != nullptr ? slash + 1 : device);
}

int lock_holder(const char *path)
{
    char lock_path[PATH_MAX];
    if (!lock_path_of(path, lock_path))
        return no_lock_holder;
    int holder = read_holder(lock_path);
    return held_elsewhere(holder) ? holder : no_lock_holder;
}

int lock_port(const char *path, int &holder)
{
    holder = no_lock_holder;
    char lock_path[PATH_MAX];
    if (!lock_path_of(path, lock_path))
        return lock_unavailable;

    // Twice at most: a lock that appeared between the look and the link
    // gets a second look.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int found = read_holder(lock_path);
        if (held_elsewhere(found)) {
            holder = found;
            return lock_held_elsewhere;
        }
        // Left by a process that is gone, or naming none: it holds nothing.
        if (found != no_lock_file)
            (void)unlink(lock_path);
        int taken = link_new_lock(lock_path);
        if (taken != lock_held_elsewhere)
            return taken;
    }
    // Lost the race twice: whoever linked last holds it.
    holder = read_holder(lock_path);
    if (!held_elsewhere(holder))
        holder = lock_holder_unreadable;
    return lock_held_elsewhere;
}

void unlock_port()
{
    if (temporary_left)
        remove_temporary();
    if (!holding)
        return;
    // Only while it still names this process: a lock someone else made after
    // judging ours stale is theirs. The mark goes only once the lock is gone,
    // so a signal that lands in between still finds it and removes it; the
    // handler never returns, so the two never both go on.
    if (read_holder(held_path) == getpid())
        (void)unlink(held_path);
    holding = false;
}
