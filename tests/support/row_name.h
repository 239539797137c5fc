// The name gtest gives each row of a parameterised test: the row's own name,
// so a failing case reads as the behaviour it checks.
//
//   by_row_name   pass as the last argument of INSTANTIATE_TEST_SUITE_P
#pragma once

#include <string>

inline constexpr auto by_row_name = [](const auto &info) { return std::string(info.param.name); };
