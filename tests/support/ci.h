// Under CI every tier must run: where a tier would skip for want of
// something on the machine, it fails instead.
//
//   skips_are_failures()   true when CI=true
//   SKIP_OR_FAIL_TIER(tier, reason)
//                          in a GoogleTest test: skip with reason, or under CI
//                          fail, saying which tier could not run
#pragma once

#include <cstdlib>
#include <string_view>

inline bool skips_are_failures()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

#define SKIP_OR_FAIL_TIER(tier, reason)                                                            \
    do {                                                                                           \
        if (skips_are_failures())                                                                  \
            FAIL() << tier " tier cannot run under CI: " << (reason);                              \
        GTEST_SKIP() << (reason);                                                                  \
    } while (0)
