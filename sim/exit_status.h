// zuvo-sim's exit statuses, in the order zuvo-sim(1) lists them under EXIT
// STATUS: first those of the simulator on a pseudo-terminal, then those of a
// run on a real port (--port), where the status is the station's verdict.
#pragma once

// On a pseudo-terminal.
inline constexpr int exit_stopped = 0; // by SIGINT, SIGTERM or SIGHUP, or hung up
inline constexpr int exit_failed = 1;  // the pty, the stale bytes or the link
inline constexpr int exit_usage = 2;   // a bad option or value, either way

// On a real port.
inline constexpr int exit_clean_run = 0;     // one whole, clean run
inline constexpr int exit_port_unusable = 1; // missing, not a terminal, refused
inline constexpr int exit_port_held = 3;     // held by another program
inline constexpr int exit_line_errors = 4;   // the line damaged bytes
inline constexpr int exit_no_whole_run = 5;  // not one whole run came
inline constexpr int exit_hung_up = 6;       // the adapter went away
