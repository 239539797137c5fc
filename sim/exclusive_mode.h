// A port left in exclusive mode by a run that could not give it back (ended
// by SIGKILL): the kernel keeps the mode while any descriptor of the slave is
// open, and the simulator holds one, so every later run would be refused.
// Whether anyone but the simulator still has the slave open is counted from
// the slave's own opens and closes, whoever and wherever the opener is: in
// another user's process, another pid namespace, through any path to it.
//
//   watch_slave_opens(opens, path)
//                     count the opens and closes of the slave at path from now
//                     on; called before anyone else can open it (the pty still
//                     locked); false when the count cannot be kept
//   count_slave_opens(opens)
//                     take in the opens and closes so far: right after the
//                     simulator's own open, so that the kernel never folds the
//                     next one into it
//   lift_stale_exclusive_mode(opens, slave)
//                     called at every turn of the serving loop, which wakes
//                     when opens.watch is readable: takes in the opens and
//                     closes, and when the slave is in exclusive mode and no
//                     descriptor of it is open but the simulator's own, lifts
//                     the mode; true when it did
//   stop_watching(opens)
//                     let the count go
#pragma once

#include <string>

struct slave_opens {
    int watch = -1;        // an inotify descriptor, non-blocking
    long open = 0;         // descriptions of the slave open now, ours included
    bool complete = false; // every open and close since the watch was seen
};

bool watch_slave_opens(slave_opens &opens, const std::string &path);
void count_slave_opens(slave_opens &opens);
bool lift_stale_exclusive_mode(slave_opens &opens, int slave);
void stop_watching(slave_opens &opens);
