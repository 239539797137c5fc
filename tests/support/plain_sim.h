// What a zuvo-sim started without options makes zuvo-test print, for the
// tiers that run the real program against the real simulator (e2e, vm).
// The reply rule and the version text are the simulator's own, which its
// tests pin (tests/sim/answer_test.cpp); the lines are the oracle's.
//
//   plain_sim::reply(pass)    the reply to the pass'th query
//   plain_sim::version()      the version text it identifies with
//   plain_sim::whole_run()    the res lines of a whole run against it
#pragma once

#include "device/protocol.h"
#include "sim/answer.h"
#include "sim/options.h"
#include "tests/support/oracle.h"

#include <string>

namespace plain_sim
{

inline char reply(int pass)
{
    return static_cast<char>(query_reply(sim_options{}, pass));
}

inline std::string version()
{
    return default_version();
}

inline std::string whole_run()
{
    return printed::replies(0, query_count - 1, reply);
}

} // namespace plain_sim
