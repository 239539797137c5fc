// An FT232R's bulk IN. The chip holds what its line brings and sends it,
// after the two status bytes, when its latency timer runs out or 62 bytes
// fill a packet, and sends the status bytes alone every period when it holds
// nothing. A byte with a line error goes in a packet of its own, whose line
// status says so; so does each of the bytes that --pace passes on one at a
// time.
//
//   receive_ft232r(p)   what the UART receives (uart_receiver.h) into the chip's
//                       held bytes, each marked as it came; runs for good
//   send_ft232r(p)      the held bytes to bulk IN, a packet whenever one is due,
//                       pulling the cable after --unplug-after; runs for good
#pragma once

#include "tests/vm/guest/player.h"

void receive_ft232r(player &p);
void send_ft232r(player &p);
