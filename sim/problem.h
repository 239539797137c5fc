// zuvo-sim's word on a problem, in one form for every part of it.
//
//   failure(what)              what went wrong and the system's reason:
//                              "cannot open /dev/ttyUSB0: Permission denied"
//                              (errno as the failed call left it)
//   complain(problem, status)  the problem on standard error as one line
//                              after "zuvo-sim: "; status, for main to return
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

inline std::string failure(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

inline int complain(const std::string &problem, int status)
{
    std::fprintf(stderr, "zuvo-sim: %s\n", problem.c_str());
    return status;
}
