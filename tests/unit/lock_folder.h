// The unit tests' lock folder: a fresh one for each test process, set as the
// link's lock folder before any test runs, so that no probe of a test's
// pseudo-terminal ever writes into the machine's /run/lock.
//
//   lock_file_of(port_path)   where the lock of the port at port_path lives
//   lock_holder_text(pid)     a lock's content naming pid, as serial programs write it
#pragma once

#include <string>

std::string lock_file_of(const std::string &port_path);
std::string lock_holder_text(int pid);
