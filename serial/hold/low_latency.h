// The driver's low-latency mode, for the run only. An FTDI adapter holds what
// its line brings until its latency timer runs out (16 ms unless a user set
// another), so every one-byte reply would wait for it; with the port's
// ASYNC_LOW_LATENCY flag set, ftdi_sio puts the chip's timer at 1 ms, and
// clearing the flag makes it write back the timer it had. Drivers without the
// notion keep or refuse the flag, and nothing changes there.
//
//   set_low_latency(port)        read the port's serial record; where that
//                                works and the flag is clear, set it and keep
//                                the record as found. A failure changes
//                                nothing and says nothing; a port whose flag
//                                was already set is left as it is
//   give_low_latency_back(port)  put the record as found back on port, only
//                                when it was read from that port and changed
//                                there; async-signal-safe, so the signal path
//                                calls it too
//   low_latency_port()           the port whose flag this process set and has
//                                not given back, or -1: what the tests look at
#pragma once

void set_low_latency(int port);
void give_low_latency_back(int port);
int low_latency_port();
