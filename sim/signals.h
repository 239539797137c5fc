// How the simulator is told to stop.
//
//   catch_stop_signals()   route SIGINT, SIGTERM and SIGHUP into a pipe and
//                          ignore SIGPIPE; the pipe's read end, or -1
//   catch_ending_signals(give_back)
//                          every other signal that would end the process
//                          calls give_back (async-signal-safe) first, then
//                          ends it as it would have; one ignored at start
//                          stays ignored; false when one cannot be caught
#pragma once

int catch_stop_signals();
bool catch_ending_signals(void (*give_back)());
