// The unit tests' lock folder: a fresh one for each test process, set as the
// link's lock folder before any test runs, so that no probe of a test's
// pseudo-terminal ever writes into the machine's /run/lock.
//
//   lock_path_for(port_path)   where the lock of the port at port_path lives
#pragma once

#include <string>

std::string lock_path_for(const std::string &port_path);
