// The simulated device's pseudo-terminal: the port that sim/serve.h's loop
// serves when no real port is given.
//
// In the order the simulator uses them:
//   open_port(port)                      open a pty pair, echo off, note the
//                                        settings; "" or what went wrong
//   start_settings(port, options)        the speed and echo the port starts
//                                        with, as the options ask; "" or what
//                                        went wrong
//   put_stale(port, bytes)               leave bytes waiting in the port
//                                        before any program opens it
//   close_port(port)                     close what is still open
#pragma once

#include "sim/options.h"
#include "sim/serve.h"

#include <string>

std::string open_port(sim_port &port);
std::string start_settings(sim_port &port, const sim_options &options);
std::string put_stale(sim_port &port, const std::string &bytes);
void close_port(sim_port &port);
