// A port left in exclusive mode by a run that could not give it back (ended
// by SIGKILL): the kernel keeps the mode while any descriptor of the slave is
// open, and the simulator holds one, so every later run would be refused.
//
//   lift_stale_exclusive_mode(slave, heard)
//                     called at every turn of the serving loop, heard telling
//                     whether a request came: once the port has been quiet for a
//                     second, and then at most once a second, when the slave is in
//                     exclusive mode and no other process has it open, lift the
//                     mode; true when it did
#pragma once

bool lift_stale_exclusive_mode(int slave, bool heard);
