// What the inject tier's two test programs share around their cases: their
// command line, and which cases gtest will run.
//
//   read_tier_arguments(argc, argv, program, jobs)
//                          --jobs N and --program PATH (program_under_test);
//                          false, after a line naming it, for any other
//   chosen_by_gtest(unit, by_name)
//                          the indexes (by_name's values) of the tests that
//                          gtest's filter and shard chose, in gtest's order
#pragma once

#include <cstddef>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

bool read_tier_arguments(int argc, char **argv, const char *program, int &jobs);
std::vector<size_t> chosen_by_gtest(const ::testing::UnitTest &unit,
                                    const std::map<std::string, size_t> &by_name);
