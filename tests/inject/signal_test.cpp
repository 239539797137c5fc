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
#include "tests/inject/case_pool.h"
#include "tests/inject/signal_cases.h"
#include "tests/inject/tier_main.h"
#include "tests/support/ci.h"
#include "tests/support/program_run.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace
{

std::string rerun_prefix = "zuvo_inject_signal_tests";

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
    rerun_prefix = rerun_prefix_of(argv[0]);

    std::string missing = tier_missing();
    if (!missing.empty()) {
        register_check("inject_signal", "tier_can_run",
                       [missing] { SKIP_OR_FAIL_TIER("inject", missing); });
        return RUN_ALL_TESTS();
    }

    // The fault-free runs the cases are planned from, side by side.
    const std::vector<std::string> from = {"plain", "rejected_first", "stale_lock"};
    static std::map<std::string, reference_run> references;
    static sim_reference sim;
    static sim_reference sim_second;
    {
        std::vector<reference_run> made(from.size());
        std::vector<std::thread> runs;
        for (size_t k = 0; k < from.size(); ++k)
            for (const scenario &s : scenarios())
                if (s.name == from[k])
                    runs.emplace_back([&made, k, &s] { made[k] = make_reference(s); });
        runs.emplace_back([] { sim = sim_port_reference(); });
        runs.emplace_back([] { sim_second = sim_second_reference(); });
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
    add(sim_second_signal_cases(sim_second));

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
    register_check("inject_signal_sim_second", "sigquit_as_it_prints_its_path_ends_the_run",
                   [] { EXPECT_EQ(sim_second.failure, ""); });

    // The settings back before the hold, in each program: two runs of their
    // own, side by side with the cases, each check waiting for its own.
    static std::shared_future<restore_case> restores[2] = {
        std::async(std::launch::async, [] { return zuvo_test_restore_held(references["plain"]); })
            .share(),
        std::async(std::launch::async, [] { return sim_restore_held(sim); }).share(),
    };
    const char *restore_names[2] = {"zuvo_test_gives_the_settings_back_before_the_hold",
                                    "zuvo_sim_gives_the_settings_back_before_the_hold"};
    for (size_t k = 0; k < 2; ++k)
        register_check("inject_restore_order", restore_names[k], [k] {
            const restore_case &c = restores[k].get();
            std::vector<std::string> failures = judge_restore_held(c);
            EXPECT_TRUE(failures.empty())
                << ::testing::PrintToString(failures) << "\nmeanwhile: " << c.record.meanwhile
                << "\nagain by hand: " << c.record.command;
        });

    static case_pool pool(cases.size(), [](size_t index) { return run_signal_case(cases[index]); });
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
    ::testing::UnitTest::GetInstance()->listeners().Append(new start_chosen(pool, by_name, jobs));
    int status = RUN_ALL_TESTS();
    pool.finish();
    return status;
}
