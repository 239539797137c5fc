// How the simulator is told to stop.
//
//   catch_stop_signals()   route SIGINT, SIGTERM and SIGHUP into a pipe and
//                          ignore SIGPIPE; the pipe's read end, or -1
#pragma once

int catch_stop_signals();
