// A port left in exclusive mode by a run that could not give it back (ended
// by SIGKILL): the kernel keeps the mode as long as the pseudo-terminal
// lives, and the simulator holds both its sides, so every later run would be
// refused.
//
// Whether anyone but the simulator still has the slave open is asked of the
// kernel itself: with the simulator's own descriptor of the slave set aside,
// the master sees the other side closed exactly when no descriptor of the
// slave is open anywhere, whoever and wherever its holder is. Events only
// wake the look: the kernel folds an event into an identical one still
// unread, so no count of them can tell who is left.
//
//   watch_slave_closes(closes, path)
//                     wake on every close of the slave at path from now on;
//                     false when no watch can be had (then the look comes at
//                     every look_gap while the mode is set)
//   lift_stale_exclusive_mode(closes, master, slave, path)
//                     called at every turn of the serving loop, which wakes
//                     when closes.watch is readable: after a close while the
//                     slave is in exclusive mode, at most once a look_gap,
//                     looks whether anyone else has it open; lifts the mode
//                     when nobody does, and puts it back at once when someone
//                     does. The mode is off for the few calls of the look, as
//                     the simulator can open its slave again only then. slave
//                     is the simulator's own descriptor, opened again by the
//                     look (and at the next turn where that failed: -1 till
//                     then); true when it lifted a stale mode
//   stop_watching(closes)
//                     let the watch go
#pragma once

#include <chrono>
#include <string>

// A killed run's mode goes within this much of its last close; a holder that
// closes one of several descriptors sees a look at most this often.
inline constexpr std::chrono::milliseconds look_gap{250};

struct slave_closes {
    int watch = -1;          // an inotify descriptor, non-blocking
    bool blind = true;       // no watch, or one that lost events: look anyway
    bool close_seen = false; // a close since the last look, not yet looked at
    std::chrono::steady_clock::time_point last_look{};
};

bool watch_slave_closes(slave_closes &closes, const std::string &path);
bool lift_stale_exclusive_mode(slave_closes &closes, int master, int &slave,
                               const std::string &path);
void stop_watching(slave_closes &closes);
