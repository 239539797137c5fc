// Every system call of a run made to fail in turn. A fault-free run of the
// real zuvo-test against zuvo-sim at /dev/ttyUSB0, under strace, names the
// calls the program makes; each case then runs it again with one of them
// failed (strace -e inject=...:when=N) and holds the run to the promises that
// stand whatever the fault: the fault landed on the call it was aimed at, the
// run ends within its bounds and by itself, its exit status agrees with its
// report, the port is given back (former settings, no exclusive mode, no lock
// file) unless the failed call was the restore's own, the device receives
// nothing but the identification request and queries, and nothing crashes.
// Where the program's rules fix the whole outcome of a fault, the case is
// judged by that rule too, and says which.
//
// The cases run side by side, a few at a time (--jobs N, 4 by default); each
// failure names the command that runs the case again. --program PATH runs
// another build's zuvo-test instead of this one's.
#include "tests/inject/case_pool.h"
#include "tests/inject/case_rules.h"
#include "tests/inject/case_run.h"
#include "tests/inject/tier_main.h"
#include "tests/support/ci.h"
#include "tests/support/program_run.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace
{

// This binary and its --program, to run one case again.
std::string rerun_prefix = "zuvo_inject_tests";

struct planned_case {
    const scenario *where;
    const reference_run *ref;
    injection fault;
    std::string full_name;
};

// The cases, run ahead of the tests that judge them.
case_pool *pool = nullptr;

class injected_case : public ::testing::Test
{
  public:
    explicit injected_case(const planned_case *c, size_t index) : case_(c), index_(index) {}
    void TestBody() override
    {
        const case_record &record = pool->record(index_);
        std::vector<std::string> failures = judge(*case_->where, *case_->ref, case_->fault, record);
        std::string text;
        for (const std::string &failure : failures)
            text += "  " + failure + "\n";
        EXPECT_TRUE(failures.empty())
            << "fault: " << case_->fault.name << ", call " << case_->fault.when << " of "
            << case_->fault.syscall << ", in " << phase_name(case_->fault.place.phase)
            << (case_->fault.place.pass >= 0
                    ? " (pass " + std::to_string(case_->fault.place.pass) + ")"
                    : "")
            << "\n  in the fault-free run: "
            << case_->ref->record.log.calls[case_->fault.reference_index].line << "\n"
            << text << "status " << record.result.status << ", signal " << record.result.signal
            << ", " << record.result.seconds << " s\n"
            << "standard error: " << shown(record.result.err) << "\n"
            << "again by hand: " << record.command << "\n"
            << "or: " << rerun_prefix << " --gtest_filter=" << case_->full_name;
    }

  private:
    const planned_case *case_;
    size_t index_;
};

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int jobs = 4;
    if (!read_tier_arguments(argc, argv, "zuvo_inject_tests", jobs))
        return 2;

    std::string missing = tier_missing();
    static std::vector<reference_run> references;
    static std::vector<planned_case> cases;
    if (missing.empty()) {
        references.reserve(scenarios().size());
        for (const scenario &s : scenarios())
            references.push_back(make_reference(s));
        for (size_t k = 0; k < scenarios().size(); ++k)
            for (const injection &fault : references[k].plan)
                cases.push_back({&scenarios()[k], &references[k], fault,
                                 "inject_" + scenarios()[k].name + "." + fault.name});
    }

    if (!missing.empty()) {
        ::testing::RegisterTest("inject", "tier_can_run", nullptr, nullptr, __FILE__, __LINE__,
                                [missing]() -> ::testing::Test * {
                                    struct skipped : ::testing::Test {
                                        std::string why;
                                        void TestBody() override
                                        {
                                            SKIP_OR_FAIL_TIER("inject", why);
                                        }
                                    };
                                    auto *t = new skipped;
                                    t->why = missing;
                                    return t;
                                });
    }
    for (size_t k = 0; k < references.size(); ++k) {
        const reference_run *ref = &references[k];
        std::string suite = "inject_" + scenarios()[k].name;
        ::testing::RegisterTest(suite.c_str(), "fault_free_run_is_whole", nullptr, nullptr,
                                __FILE__, __LINE__, [ref]() -> ::testing::Test * {
                                    struct whole : ::testing::Test {
                                        const reference_run *ref = nullptr;
                                        void TestBody() override
                                        {
                                            EXPECT_EQ(ref->failure, "");
                                            EXPECT_FALSE(ref->plan.empty()) << "no call to fail";
                                        }
                                    };
                                    auto *t = new whole;
                                    t->ref = ref;
                                    return t;
                                });
    }
    rerun_prefix = rerun_prefix_of(argv[0]);
    std::map<std::string, size_t> index_of;
    for (size_t index = 0; index < cases.size(); ++index) {
        const planned_case *c = &cases[index];
        std::string suite = "inject_" + c->where->name;
        ::testing::RegisterTest(
            suite.c_str(), c->fault.name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
            [c, index]() -> ::testing::Test * { return new injected_case(c, index); });
        index_of[c->full_name] = index;
    }
    case_pool runs(cases.size(), [](size_t index) {
        const planned_case &c = cases[index];
        return run_case(*c.where, c.fault);
    });
    pool = &runs;
    ::testing::UnitTest::GetInstance()->listeners().Append(
        new start_chosen(runs, std::move(index_of), jobs));
    int status = RUN_ALL_TESTS();
    runs.finish();
    return status;
}
