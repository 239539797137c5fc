// The simulator's link in the file system, a fixed place for its port.
//
//   make_link(path, target)     symlink path to target, never under /dev;
//                               "" or what went wrong
//   in_device_folder(path)      whether path would land under /dev
//   remove_link(path, target)   remove the link if it still leads to target
#pragma once

#include <string>

std::string make_link(const std::string &path, const std::string &target);
bool in_device_folder(const std::string &path);
void remove_link(const std::string &path, const std::string &target);
