// zuvo-sim and a port left in exclusive mode by a run that could not give it
// back: the simulator keeps its slave open, so the kernel would keep the mode
// for good and refuse every later run.
#include "tests/sim/running_sim.h"
#include "tests/support/program_run.h"

#include <algorithm>
#include <csignal>

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Not under qemu-user (the ARM builds' emulator), which does not pass the
// exclusive-mode query (TIOCGEXCL) on: there this file has no test.
#ifndef ZUVO_EMULATED
namespace
{

bool exclusive_through(int port)
{
    int exclusive = 0;
    return ioctl(port, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

// Opened only for the look: a descriptor kept open would hold the mode.
bool exclusive_now(const std::string &path)
{
    int port = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (port < 0)
        return true; // refused: exclusive, for anyone but root
    bool exclusive = exclusive_through(port);
    close(port);
    return exclusive;
}

// Where the simulator runs, as against the run that holds its port: where it
// can see the run's process, and where it cannot (no rights to look at
// another user's descriptors, a pid namespace with a /proc of its own). Only
// the port's own opens and closes tell it who is left.
struct sim_placement {
    const char *name;
    std::vector<std::string> prefix; // before zuvo-sim on its command line
    bool needs_root;
    int stop_signal; // unshare passes no signal on: its --kill-child ends the simulator
};

const sim_placement placements[] = {
    {"beside_the_run", {}, false, SIGTERM},
    {"as_another_user",
     {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
     true,
     SIGTERM},
    {"in_a_pid_namespace_of_its_own",
     {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"},
     true,
     SIGKILL},
};

TEST(stale_exclusive_mode, is_kept_while_a_run_holds_it_and_lifted_once_the_run_is_gone)
{
    struct placed_sim {
        const sim_placement *where;
        running_program program = {};
        std::string slave_path = {};
        int run = -1;
    };
    std::vector<placed_sim> sims;
    for (const sim_placement &where : placements) {
        if (where.needs_root && geteuid() != 0)
            continue;
        std::vector<std::string> command = where.prefix;
        command.push_back(ZUVO_SIM);
        placed_sim sim{.where = &where, .program = start_program(command)};
        sim.slave_path = read_line(sim.program.out, 2);
        sims.push_back(std::move(sim));
    }
    for (placed_sim &sim : sims) {
        ASSERT_FALSE(sim.slave_path.empty()) << sim.where->name;
        sim.run = open(sim.slave_path.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(sim.run, 0) << sim.where->name;
        ASSERT_EQ(ioctl(sim.run, TIOCEXCL), 0) << sim.where->name;
    }

    // A run that is alive keeps its mode, however long it lasts: one wait
    // for every placement.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    for (placed_sim &sim : sims)
        EXPECT_TRUE(exclusive_through(sim.run))
            << sim.where->name << ": lifted under a run that still holds the port";

    // Gone without TIOCNXCL, as after kill -9: lifted within the second.
    for (placed_sim &sim : sims)
        close(sim.run);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<bool> lifted(sims.size(), false);
    while (std::count(lifted.begin(), lifted.end(), false) > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (size_t i = 0; i < sims.size(); ++i)
            lifted[i] = lifted[i] || !exclusive_now(sims[i].slave_path);
    }
    for (size_t i = 0; i < sims.size(); ++i) {
        EXPECT_TRUE(lifted[i]) << sims[i].where->name
                               << ": the stale exclusive mode was never lifted";
        kill(sims[i].program.pid, sims[i].where->stop_signal);
        program_result ended = finish_program(sims[i].program, 2);
        EXPECT_FALSE(ended.timed_out) << sims[i].where->name;
    }
}

} // namespace
#endif
