/*
 * Sets the job count and the program under test from the command line, and turns gtest's choice of
 * tests into the caller's own case indexes.
 */
#include "tests/inject/tier_main.h"

#include "tests/inject/case_run.h"
#include "tests/inject/strace_log.h"

#include <algorithm>
#include <cstdio>

bool read_tier_arguments(int argc, char **argv, const char *program, int &jobs)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A flag given last, without its value, ends in the unknown-argument branch; "--jobs x"
        // reads as 0 and is raised to 1.
        if (arg == "--jobs" && i + 1 < argc)
            jobs = std::max(1, number_in(argv[++i]));
        else if (arg == "--program" && i + 1 < argc)
            program_under_test = argv[++i];
        else {
            std::fprintf(stderr, "%s: unknown argument '%s'\n", program, argv[i]);
            return false;
        }
    }
    return true;
}

std::vector<size_t> chosen_by_gtest(const ::testing::UnitTest &unit,
                                    const std::map<std::string, size_t> &by_name)
{
    std::vector<size_t> chosen;
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const ::testing::TestSuite *suite = unit.GetTestSuite(s);
        for (int t = 0; t < suite->total_test_count(); ++t) {
            const ::testing::TestInfo *test = suite->GetTestInfo(t);
            auto found = by_name.find(std::string(test->test_suite_name()) + "." + test->name());
            // gtest settles should_run once RUN_ALL_TESTS has begun, so an earlier call finds
            // nothing chosen.
            if (test->should_run() && found != by_name.end())
                chosen.push_back(found->second);
        }
    }
    return chosen;
}
