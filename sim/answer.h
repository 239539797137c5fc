// What the simulated device answers: the one rule its serving loop follows,
// kept apart from the port and the loop so a changed reply is one edit here.
//
//   answer_request(options, state, request)  what one received byte is
//                                        answered with
//   query_reply(options, pass)           the reply to the pass'th query
#pragma once

#include "sim/options.h"

#include <string>

// What the device sends for one received byte.
struct answer {
    std::string now;   // sent at once, after anything still waiting to go
    std::string later; // sent the version delay after that
    bool hang_up = false;
};

struct device_state {
    int queries = 0; // query requests received so far
};

answer answer_request(const sim_options &options, device_state &state, unsigned char request);
unsigned char query_reply(const sim_options &options, int pass);
