// Under CI every tier must run: where a tier would skip for want of
// something on the machine, it fails instead.
//
//   skips_are_failures()   true when CI=true
#pragma once

#include <cstdlib>
#include <string_view>

inline bool skips_are_failures()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}
