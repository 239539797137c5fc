// Finding and identifying the device.
//
//   search_zuvo(path)         open path, claim it, set it up, run the
//                             identification exchange; fd when it answered,
//                             -1 otherwise (a port another program holds is
//                             reported as not opened and left untouched)
//   open_zuvo_among(paths)    search each path in order; the first fd that
//                             identified itself, or -1
//   open_zuvo()               open_zuvo_among the fixed candidate paths
#pragma once

#include <span>

int search_zuvo(const char *path);
int open_zuvo_among(std::span<const char *const> paths);
int open_zuvo();
