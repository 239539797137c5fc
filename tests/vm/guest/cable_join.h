// The guest's side of a null-modem cable between two chip players: each end
// is a pair of FIFOs (what the peer's driver sent, what this one's sent),
// and each player publishes the line its driver last set, so the peer can
// judge every byte it takes off the cable by both ends' settings.
//
//   open_cable_end(n, peer)      the two FIFOs of chip n's end
//   publish_line(n, line)        chip n's line, for its peer to read
//   published_line(n)            chip n's line as last published
#pragma once

#include "tests/vm/guest/cable.h"

struct cable_end {
    int from_peer = -1;
    int to_peer = -1;
};

cable_end open_cable_end(int n, int peer);
void publish_line(int n, const uart_line &line);
// A chip that published nothing yet is at its power-up line, 9600 8N1.
uart_line published_line(int n);
