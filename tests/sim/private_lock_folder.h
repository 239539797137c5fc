// Test support: a lock folder of the tests' own at the real place, so that
// zuvo-sim's locks and the tests' never meet anybody else's. The test program
// moves into a private mount namespace (a user namespace too, where it is not
// root) and mounts a fresh tmpfs on /run/lock there; the simulators it starts
// inherit it. Nothing outside the namespace changes.
//
//   enter_private_lock_folder()   once, before any thread: "" or why it
//                                 could not be done
//   empty_lock_folder()           remove whatever an earlier test left there
#pragma once

#include <string>

std::string enter_private_lock_folder();
void empty_lock_folder();
