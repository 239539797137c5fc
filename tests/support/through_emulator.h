// Starting a cross build's programs on the build machine.
//
//   through_emulator(command)   command itself, or, for a program built for
//                               the target of a cross build, command behind
//                               the user-mode emulator that runs it here
#pragma once

#include <string>
#include <vector>

std::vector<std::string> through_emulator(const std::vector<std::string> &command);
