// The words a command is started behind where a row needs it run otherwise
// than by the test itself.
//
//   lab_user                      nobody (65534): an ordinary user of the
//                                 station, who is not root and in no group
//                                 that root's files grant more
//   setpriv_program               util-linux's setpriv, on every Debian system
//   as_lab_user(command)          command run by setpriv as the lab user, with
//                                 its groups cleared; no command: the words alone
//   asan_options_with(option)     "ASAN_OPTIONS=" with option added to the ones
//                                 this test runs with, for env(1): a sanitizer
//                                 build's program started behind a tracer or a
//                                 preloaded library needs one of its own
#pragma once

#include <cstdlib>
#include <string>
#include <sys/types.h>
#include <vector>

inline constexpr uid_t lab_user = 65534;
inline constexpr const char *setpriv_program = "/usr/bin/setpriv";

inline std::vector<std::string> as_lab_user(const std::vector<std::string> &command = {})
{
    const std::string user = std::to_string(lab_user);
    std::vector<std::string> words{setpriv_program, "--reuid=" + user, "--regid=" + user,
                                   "--clear-groups"};
    words.insert(words.end(), command.begin(), command.end());
    return words;
}

inline std::string asan_options_with(const std::string &option)
{
    const char *options = std::getenv("ASAN_OPTIONS");
    return "ASAN_OPTIONS=" +
           (options != nullptr && *options != '\0' ? std::string(options) + ":" : "") + option;
}
