// The lock-file convention serial programs share: a port is held by a file
// LCK..NAME in the lock folder, holding the holder's process id as ten ASCII
// characters and a line feed. A terminal program, cu or a serial-to-network
// daemon that holds a port this way keeps it; a lock left by a process that is
// gone holds nothing.
//
//   look_for_lock(path)
//                      where the lock of the port at path lives (named after
//                      the device a link leads to; "" when the name is too
//                      long) and who holds it: a live process's id,
//                      lock_holder_unreadable when something is there that
//                      cannot be read or is no regular file (held, for all
//                      anyone can tell), or no_lock_holder (no lock, or a
//                      stale one); never waits on what it finds
//   lock_port(lock_path, holder)
//                      take the lock at lock_path, a stale one's place
//                      in one step: lock_taken, or lock_held_elsewhere (holder
//                      says who, as look_for_lock does: leave the port alone),
//                      or lock_unavailable (no lock folder, none we may write,
//                      or a stale lock we may not remove: the run goes on
//                      without a lock)
//   lock_text_holder(text, length)
//                      the process a lock's text names ("%10d\n", the oldest
//                      binary form, or another holder's longer line), 0 when it
//                      names none
//   unlock_port()      remove the lock this process holds, never another's,
//                      and any temporary file of its own left in the folder;
//                      async-signal-safe, so the signal path calls it too
#pragma once

#include <climits>
#include <cstddef>

// Where the locks live; tests point it at a folder of their own.
extern const char *lock_folder;
inline constexpr const char *default_lock_folder = "/run/lock";

inline constexpr int no_lock_holder = 0;
inline constexpr int lock_holder_unreadable = -1;

inline constexpr int lock_taken = 0;
inline constexpr int lock_held_elsewhere = -1;
inline constexpr int lock_unavailable = 1;

struct port_lock {
    char path[PATH_MAX] = {};
    int holder = no_lock_holder;
};

port_lock look_for_lock(const char *path);
int lock_port(const char *lock_path, int &holder);
int lock_text_holder(const char *text, size_t length);
void unlock_port();
