// The simulator's link in the file system, a fixed place for its port.
//
//   make_link(path, port)       symlink path to the port's path, never under
//                               /dev; "" or what went wrong
//   in_device_folder(path)      whether path would land under /dev
//   remove_link(path, port)     remove the link if it still leads to the port
#pragma once

#include "sim/serve.h"

#include <string>

std::string make_link(const std::string &path, const sim_port &port);
bool in_device_folder(const std::string &path);
void remove_link(const std::string &path, const sim_port &port);
