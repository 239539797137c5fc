// One hold on a serial port, for this process alone, the way serial programs
// hold one: zuvo-test and zuvo-sim --port take and give back a port alike.
// Another program's flock, lock file or exclusive mode means the port is
// taken, and nothing of it is read or changed.
//
// In the order a program uses them:
//   look_at_lock(path)     the look before the open (an open alone raises a
//                          real port's modem lines in the holder's session):
//                          ok when no lock of another stands in the way, or
//                          held_by_lock_file with its holder; the lock's path
//                          either way
//   hold_port(port, look)  hold the port open in port, whose lock look found:
//                          not in exclusive mode, no flock of another, the
//                          lock file taken, exclusive mode set, then the
//                          driver's low-latency mode (low_latency.h);
//                          ok, or why not (in_exclusive_mode,
//                          locked_with_flock, held_by_lock_file with its path
//                          and holder), with nothing of ours left in the lock
//                          folder; the caller closes a refused port, and our
//                          flock goes with it
//   give_hold_back()       the driver's low-latency mode given back, exclusive
//                          mode lifted, the lock file removed; a second call
//                          finds nothing to do
//
// And from a signal handler, at any moment of the above:
//   give_hold_back_now()   what give_hold_back gives back, of a hold taken or
//                          being taken; async-signal-safe
#pragma once

#include <climits>

enum class hold_result { ok, in_exclusive_mode, locked_with_flock, held_by_lock_file };

struct port_hold {
    hold_result result = hold_result::ok;
    // held_by_lock_file: the lock's process id, or 0 when the lock names none
    // that can be read.
    int holder = 0;
    char lock_path[PATH_MAX] = {};
};

port_hold look_at_lock(const char *path);
port_hold hold_port(int port, const port_hold &look);
void give_hold_back();
void give_hold_back_now();
