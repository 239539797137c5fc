#include "serial/hold/lock_file.h"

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

// What is at the lock's name, and which file it is: a take-over removes only
// the very file it judged stale.
struct lock_look {
    int holder = no_lock_file;
    dev_t device = 0;
    ino_t inode = 0;
};

// Reads the process id a lock file holds. Only async-signal-safe calls, as
// the signal path reads its own lock back before removing it.
//
// The lock folder is everyone's, so whatever sits at the name may have been
// put there to stop us: a FIFO whose open would wait for a writer for ever,
// a device node, a socket, a link. The open never waits, and anything but a
// regular file is nobody's lock to judge stale: the port counts as held.
lock_look look_at_lock_file(const char *lock_path)
{
    lock_look look;
    int file = open(lock_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        look.holder = errno == ENOENT ? no_lock_file : lock_holder_unreadable;
        return look;
    }
    struct stat found = {};
    if (fstat(file, &found) != 0 || !S_ISREG(found.st_mode)) {
        (void)close(file);
        look.holder = lock_holder_unreadable;
        return look;
    }
    look.device = found.st_dev;
    look.inode = found.st_ino;
    char text[lock_text_room] = {};
    ssize_t length = read(file, text, sizeof text - 1);
    (void)close(file);
    if (length < 0) {
        look.holder = lock_holder_unreadable;
        return look;
    }
    int holder = lock_text_holder(text, static_cast<size_t>(length));
    look.holder = holder > 0 ? holder : holder_unnamed;
    return look;
}

int read_holder(const char *lock_path)
{
    return look_at_lock_file(lock_path).holder;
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

// The lock at lock_path is ours to remove at the give-back: the path is
// whole before the flag says so.
void hold_lock_at(const char *lock_path)
{
    std::memcpy(held_path, lock_path, sizeof held_path);
    holding = true;
}

// Our lock made whole under a name of our own (LTMP.PID), known to the
// signal path from before it exists: another program never sees a lock
// without its process id in it. lock_taken, or lock_unavailable.
int make_new_lock()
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
    if (!written) {
        remove_temporary();
        return lock_unavailable;
    }
    return lock_taken;
}

// Where no lock is: ours linked to the real name, so that of two programs
// linking at once exactly one gets it.
int link_new_lock(const char *lock_path)
{
    int made = make_new_lock();
    if (made != lock_taken)
        return made;
    // Held from before the link, so a signal right after it still removes
    // the lock; the give-back removes a lock only while it names this process.
    hold_lock_at(lock_path);
    int linked = link(temporary_path, lock_path);
    int link_error = errno;
    if (linked != 0)
        holding = false;
    remove_temporary();
    if (linked == 0)
        return lock_taken;
    return link_error == EEXIST ? lock_held_elsewhere : lock_unavailable;
}

// Where a stale lock is: ours and whatever is at the name now change places
// in one step, so the name is never free for a moment in which a second
// program could put its own there and have it removed. What came out is
// looked at: the very file judged stale is removed, anything else (a live
// lock put there since the look) goes straight back to its name.
//
// A stale lock we may not remove (another user's, in a folder with the sticky
// bit), or a file system without the exchange, is left as it is: the run goes
// on without a lock file, as where the folder cannot be written.
int take_over_stale_lock(const char *lock_path, const lock_look &stale)
{
    int made = make_new_lock();
    if (made != lock_taken)
        return made;
    // No ending signal in the middle: its give-back would take the other
    // file for our temporary one. It comes once the two are sorted out.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    (void)sigprocmask(SIG_BLOCK, &all, &before);
    int taken = lock_unavailable;
    if (renameat2(AT_FDCWD, temporary_path, AT_FDCWD, lock_path, RENAME_EXCHANGE) != 0) {
        // Gone since the look: a second look decides.
        if (errno == ENOENT)
            taken = lock_held_elsewhere;
    } else {
        // Which file it is tells, not what it says: a lock is made whole
        // before it is linked, never rewritten in place.
        struct stat out = {};
        if (lstat(temporary_path, &out) == 0 && out.st_dev == stale.device &&
            out.st_ino == stale.inode) {
            hold_lock_at(lock_path);
            taken = lock_taken;
        } else if (rename(temporary_path, lock_path) == 0) {
            // Theirs is back at its name; ours went with the replace.
            temporary_left = false;
            taken = lock_held_elsewhere;
        } else {
            // Theirs cannot go back: it stays where it is, never removed,
            // and ours at the name goes at the give-back.
            temporary_left = false;
            hold_lock_at(lock_path);
            taken = lock_held_elsewhere;
        }
    }
    // The stale lock that came out, or ours that never went in.
    if (temporary_left)
        remove_temporary();
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
    return taken;
}

} // namespace

int lock_text_holder(const char *text, size_t length)
{
    // The oldest format: the process id as the four raw bytes of an int.
    if (length == sizeof(int) && text[0] != ' ' && (text[0] < '0' || text[0] > '9')) {
        int binary = 0;
        std::memcpy(&binary, text, sizeof binary);
        return binary > 0 ? binary : 0;
    }
    // Ten digits at most, as the format has room for: more would overflow.
    constexpr int most_digits = 10;
    constexpr int decimal_base = 10;
    int holder = 0;
    size_t at = 0;
    while (at < length && text[at] == ' ')
        ++at;
    for (int digits = 0; at < length && text[at] >= '0' && text[at] <= '9' && digits < most_digits;
         ++at, ++digits) {
        int digit = text[at] - '0';
        if (holder > (INT_MAX - digit) / decimal_base)
            return 0;
        holder = holder * decimal_base + digit;
    }
    return holder;
}

port_lock look_for_lock(const char *path)
{
    port_lock lock;
    // The name other programs give the port: the device the path leads to,
    // so a link to ttyUSB0 and ttyUSB0 itself share one lock.
    char resolved[PATH_MAX];
    const char *device = realpath(path, resolved) != nullptr ? resolved : path;
    const char *slash = std::strrchr(device, '/');
    if (!make_path(lock.path, "%s/LCK..%s", slash != nullptr ? slash + 1 : device)) {
        lock.path[0] = '\0';
        return lock;
    }
    int holder = read_holder(lock.path);
    lock.holder = held_elsewhere(holder) ? holder : no_lock_holder;
    return lock;
}

int lock_port(const char *lock_path, int &holder)
{
    holder = no_lock_holder;
    if (lock_path[0] == '\0')
        return lock_unavailable;

    // Twice at most: a lock that appeared between the look and the link
    // gets a second look.
    for (int attempt = 0; attempt < 2; ++attempt) {
        lock_look found = look_at_lock_file(lock_path);
        if (held_elsewhere(found.holder)) {
            holder = found.holder;
            return lock_held_elsewhere;
        }
        // Left by a process that is gone, or naming none: it holds nothing.
        int taken = found.holder == no_lock_file ? link_new_lock(lock_path)
                                                 : take_over_stale_lock(lock_path, found);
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
