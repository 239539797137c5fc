// The lock-file convention serial programs share: a port is held by a file
// LCK..NAME in the lock folder, holding the holder's process id as ten ASCII
// characters and a line feed. A terminal program, cu or a serial-to-network
// daemon that holds a port this way keeps it; a lock left by a process that is
// gone holds nothing.
//
//   lock_path_of(path, out)   where the lock of the port at path lives: named
//                      after the device a link leads to; false when too long
//   lock_holder(path)  who holds the port at path by its lock file: a live
//                      process's id, lock_holder_unreadable when something is
//                      there that cannot be read or is no regular file (held,
//                      for all anyone can tell), or no_lock_holder (no lock,
//                      or a stale one); never waits on what it finds
//   lock_port(path, holder)
//                      take the lock of the port at path, a stale one's place
//                      in one step: lock_taken, or lock_held_elsewhere (holder
//                      says who, as lock_holder does: leave the port alone),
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

bool lock_path_of(const char *path, char (&out)[PATH_MAX]);
int lock_holder(const char *path);
int lock_port(const char *path, int &holder);
int lock_text_holder(const char *text, size_t length);
void unlock_port();
