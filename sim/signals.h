// How the simulator is told to stop.
//
//   catch_stop_signals()   route SIGINT, SIGTERM and SIGHUP into a pipe and
//                          ignore SIGPIPE; the pipe's read end, or -1
//   stop_takes             those four, which the ending path on a real port
//                          (serial/hold/ending_signals.h) leaves alone
#pragma once

#include <array>
#include <csignal>

inline constexpr std::array<int, 4> stop_takes = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

int catch_stop_signals();
