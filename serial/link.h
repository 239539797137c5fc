// The serial link: the one open port, its working line settings, and the
// byte-level operations everything else talks to the device through.
//
// In the order a run uses them:
//   setup_port()              save the port's settings, flush, apply 38400 8E1 raw
//   swrite(c)                 send one byte; 0 when it went out, -1 otherwise
//   read_bytes(count, buffer) one read call; 0 when exactly count bytes came,
//                             read_short (82) otherwise, after "Read ERR %x\n"
//   close_zuvo()              flush, give the port its former settings back
//
// And from a signal handler, at any moment of the above:
//   restore_if_set_up()       close_zuvo's restore, only for a port that is set
//                             up and not yet restored; async-signal-safe
#pragma once

#include <termios.h>

// Link state, one instance for the whole process.
extern int fd;                // the port in use; written by every open
extern struct termios oldtio; // the port's settings from before the set-up
extern struct termios newtio; // the working settings

inline constexpr int read_ok = 0;
inline constexpr int read_short = 'R'; // 82
inline constexpr int write_ok = 0;
inline constexpr int write_failed = -1;

// Reads time out after this many tenths of a second with nothing arriving.
inline constexpr int read_timeout_tenths = 30;

void setup_port();
int swrite(char c);
int read_bytes(int count, unsigned char *buffer);
void close_zuvo();
void restore_if_set_up();
