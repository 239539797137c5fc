// Ending signals at each call of the port's take and give-back, put in with
// strace (-e inject=CALL:signal=SIG:when=N), in the real zuvo-test against
// zuvo-sim and in zuvo-sim --port on a pty: whichever call the signal follows,
// the run leaves no lock file and no temporary lock behind, and the port its
// former settings, out of exclusive mode. And a second ending signal while
// zuvo-test's handler gives the port back (one of its calls held with
// delay_enter, SIGINT sent meanwhile): the give-back is still whole.
//
// The cases a filter selects run ahead of the tests that judge them, a few
// at a time (--jobs N, 4 by default); each failure names the command that
// runs the case again. --program PATH runs another build's zuvo-test.
#include "tests/inject/signal_cases.h"
#include "tests/inject/tier_main.h"
#include "tests/support/ci.h"
#include "tests/support/program_run.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#ifndef ZUVO_STRACE
#error "ZUVO_STRACE must name strace, or be empty"
#endif

namespace
{

std::string rerun_prefix = "zuvo_inject_signal_tests";

// The cases run on workers; each test waits for its own.
class case_pool
{
  public:
    explicit case_pool(const std::vector<signal_case> &cases) : cases_(cases)
    {
        records_.resize(cases.size());
    }
    ~case_pool()
    {
        finish();
    }
    void start(const std::vector<size_t> &selected, int jobs)
    {
        queue_.assign(selected.begin(), selected.end());
        for (int j = 0; j < jobs; ++j)
            workers_.emplace_back([this] { work(); });
    }
    // What was not started yet is left: no test waits for it any more.
    void finish()
    {
        {
            std::lock_guard guard(lock_);
            queue_.clear();
        }
        for (std::thread &worker : workers_)
            if (worker.joinable())
                worker.join();
        workers_.clear();
    }
    const case_record &record(size_t index)
    {
        std::unique_lock guard(lock_);
        if (!records_[index] && std::find(queue_.begin(), queue_.end(), index) == queue_.end() &&
            !running_.contains(index)) {
            // Not selected ahead (a test run by another way): run it here.
            guard.unlock();
            case_record record = run_signal_case(cases_[index]);
            guard.lock();
            records_[index] = std::move(record);
        }
        ready_.wait(guard, [&] { return records_[index].has_value(); });
        return *records_[index];
    }

  private:
    void work()
    {
        for (;;) {
            size_t index;
            {
                std::lock_guard guard(lock_);
                if (queue_.empty())
                    return;
                index = queue_.front();
                queue_.pop_front();
                running_[index] = true;
            }
            case_record record = run_signal_case(cases_[index]);
            std::lock_guard guard(lock_);
            records_[index] = std::move(record);
            running_.erase(index);
            ready_.notify_all();
        }
    }

    const std::vector<signal_case> &cases_;
    std::vector<std::optional<case_record>> records_;
    std::deque<size_t> queue_;
    std::map<size_t, bool> running_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::vector<std::thread> workers_;
};

// Once gtest knows which tests its filter selects, their cases start.
class start_selected : public ::testing::EmptyTestEventListener
{
  public:
    start_selected(case_pool &pool, const std::map<std::string, size_t> &by_name, int jobs)
        : pool_(pool), by_name_(by_name), jobs_(jobs)
    {
    }
    void OnTestIterationStart(const ::testing::UnitTest &unit, int iteration) override
    {
        if (iteration > 0)
            return;
        pool_.start(chosen_by_gtest(unit, by_name_), jobs_);
    }

  private:
    case_pool &pool_;
    const std::map<std::string, size_t> &by_name_;
    int jobs_;
};

std::string place_of(const signal_case &c)
{
    return c.signal +
           (c.second_signal != 0 ? " first, then a second signal while call " : " as call ") +
           std::to_string(c.when) + " of " + c.syscall + " returns, in " + c.phase;
}

template <typename Body>
void register_check(const std::string &suite, const std::string &name, Body body)
{
    ::testing::RegisterTest(suite.c_str(), name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                            [body]() -> ::testing::Test * {
                                struct check : ::testing::Test {
                                    Body body;
                                    explicit check(Body b) : body(b) {}
                                    void TestBody() override
                                    {
                                        body();
                                    }
                                };
                                return new check(body);
                            });
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int jobs = 4;
    if (!read_tier_arguments(argc, argv, "zuvo_inject_signal_tests", jobs))
        return 2;
    rerun_prefix = argv[0];
    if (program_under_test != ZUVO_TEST_PROGRAM)
        rerun_prefix += " --program " + program_under_test;

    std::string missing = namespaces_missing();
    if (std::string(ZUVO_STRACE).empty())
        missing = "no strace (Debian package strace)";
    if (!missing.empty()) {
        register_check("inject_signal", "tier_can_run",
                       [missing] { SKIP_OR_FAIL_TIER("inject", missing); });
        return RUN_ALL_TESTS();
    }

    // The fault-free runs the cases are planned from, side by side.
    const std::vector<std::string> from = {"plain", "rejected_first", "stale_lock"};
    static std::map<std::string, reference_run> references;
    static sim_reference sim;
    {
        std::vector<reference_run> made(from.size());
        std::vector<std::thread> runs;
        for (size_t k = 0; k < from.size(); ++k)
            for (const scenario &s : scenarios())
                if (s.name == from[k])
                    runs.emplace_back([&made, k, &s] { made[k] = make_reference(s); });
        runs.emplace_back([] { sim = sim_port_reference(); });
        for (std::thread &run : runs)
            run.join();
        for (size_t k = 0; k < from.size(); ++k)
            references[from[k]] = std::move(made[k]);
    }
    static signal_reference second = make_signal_reference(references["plain"]);

    auto port_or_lock = [](const traced_call &call) {
        return call.role == "port" || call.role == "lock" || call.name == "kill";
    };
    static std::vector<signal_case> cases;
    auto add = [](std::vector<signal_case> more) {
        cases.insert(cases.end(), more.begin(), more.end());
    };
    for (const scenario &s : scenarios()) {
        if (s.name == "plain")
            // The take, and the give-back at the end of a whole run.
            add(signals_at_each_call(
                s, references["plain"],
                [&](const traced_call &call, const call_place &place) {
                    return port_or_lock(call) && place.port == 0 &&
                           (place.phase == run_phase::claim || place.phase == run_phase::restore);
                },
                "SIGTERM", "inject_signal_plain"));
        else if (s.name == "rejected_first")
            // The give-back of a candidate that answered wrongly.
            add(signals_at_each_call(
                s, references["rejected_first"],
                [&](const traced_call &call, const call_place &place) {
                    return port_or_lock(call) && place.port == 0 &&
                           place.phase == run_phase::restore;
                },
                "SIGTERM", "inject_signal_rejected_first"));
        else if (s.name == "stale_lock")
            // The take past a stale lock: its look, its removal, the new one.
            add(signals_at_each_call(
                s, references["stale_lock"],
                [](const traced_call &call, const call_place &place) {
                    return (call.role == "lock" || call.name == "kill") &&
                           place.phase == run_phase::claim;
                },
                "SIGTERM", "inject_signal_stale_lock"));
    }
    add(second_signal_cases(second));
    add(sim_port_cases(sim));

    // Each reference first: a plan drawn from a run that cannot serve says so.
    for (const std::string &name : from) {
        const reference_run *ref = &references[name];
        register_check("inject_signal_" + name, "fault_free_run_is_whole",
                       [ref] { EXPECT_EQ(ref->failure, ""); });
    }
    register_check("inject_signal_second", "sigterm_amid_the_queries_ends_the_run",
                   [] { EXPECT_EQ(second.failure, ""); });
    register_check("inject_signal_sim_port", "fault_free_run_is_whole",
                   [] { EXPECT_EQ(sim.failure, ""); });

    static case_pool pool(cases);
    static std::map<std::string, size_t> by_name;
    for (size_t index = 0; index < cases.size(); ++index) {
        const signal_case *c = &cases[index];
        by_name[c->suite + "." + c->name] = index;
        register_check(c->suite, c->name, [c, index] {
            const case_record &record = pool.record(index);
            std::vector<std::string> failures = judge_signal_case(*c, record);
            std::string text;
            for (const std::string &failure : failures)
                text += "  " + failure + "\n";
            EXPECT_TRUE(failures.empty())
                << place_of(*c) << "\n  in the run it was planned from: " << c->reference_line
                << "\n"
                << text << "status " << record.result.status << ", signal " << record.result.signal
                << ", " << record.result.seconds << " s"
                << (record.meanwhile.empty() ? "" : ", meanwhile: " + record.meanwhile) << "\n"
                << "standard error: " << shown(record.result.err) << "\n"
                << "again by hand: " << record.command << "\n"
                << "or: " << rerun_prefix << " --gtest_filter=" << c->suite << "." << c->name;
        });
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new start_selected(pool, by_name, jobs));
    int status = RUN_ALL_TESTS();
    pool.finish();
    return status;
}
