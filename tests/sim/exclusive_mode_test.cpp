// zuvo-sim and a port left in exclusive mode by a run that could not give it
// back: the simulator keeps its slave open, so the kernel would keep the mode
// for good and refuse every later run.
#include "tests/sim/running_sim.h"
#include "tests/support/program_run.h"
#include "tests/support/started_as.h"

#include <algorithm>
#include <csignal>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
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
// the kernel's own count of the slave's descriptors tells it who is left.
struct sim_placement {
    const char *name;
    std::vector<std::string> prefix; // before zuvo-sim on its command line
    bool needs_root;
    int stop_signal; // unshare passes no signal on: its --kill-child ends the simulator
    // Run as the lab user, the simulator makes a pseudo-terminal of theirs,
    // which only the mode keeps them out of.
    bool runs_as_lab_user = false;
    bool in_a_pid_namespace = false; // the simulator is unshare's child
};

const sim_placement placements[] = {
    {"beside_the_run", {}, false, SIGTERM},
    {"as_another_user", as_lab_user(), true, SIGTERM, true},
    {"in_a_pid_namespace_of_its_own",
     {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"},
     true,
     SIGKILL,
     false,
     true},
};

// Stops or lets go on the simulator itself, the child of unshare where it
// runs in a pid namespace, so that events pile up unread in its queue as on
// a loaded machine.
pid_t simulator_of(pid_t started, const sim_placement &where)
{
    if (!where.in_a_pid_namespace)
        return started;
    std::ifstream children("/proc/" + std::to_string(started) + "/task/" + std::to_string(started) +
                           "/children");
    pid_t child = -1;
    children >> child;
    return child;
}

char process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t after_name = line.rfind(')');
    return after_name == std::string::npos || after_name + 2 >= line.size() ? '?'
                                                                            : line[after_name + 2];
}

// Until the simulator is really stopped, so that what follows lands in its
// queue unread.
void stop_simulator(pid_t pid)
{
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (process_state(pid) != 'T' && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(process_state(pid), 'T');
}

// An open of the port as the user it belongs to, who is no root: refused
// while it is in exclusive mode.
int open_errno_as(uid_t user, const std::string &path)
{
    pid_t child = fork();
    if (child == 0) {
        if (setgid(user) != 0 || setuid(user) != 0)
            _exit(255);
        int port = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(port >= 0 ? 0 : errno);
    }
    int status = -1;
    (void)waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How the runs' descriptors open and close around the simulator's queue:
// identical events that wait unread are folded into one by the kernel.
enum class descriptors {
    one_run,                // a run that holds the port, then is killed
    two_opens_folded,       // two opens land unread, the mode is set, one closes
    closes_folded_at_a_kill // a killed run's close lands unread with another's
};

struct fold_case {
    const char *name;
    descriptors kind;
};

const fold_case fold_cases[] = {
    {"a_run_alone", descriptors::one_run},
    {"two_opens_folded_into_one_event_then_one_closed", descriptors::two_opens_folded},
    {"a_killed_runs_close_folded_with_anothers", descriptors::closes_folded_at_a_kill},
};

TEST(stale_exclusive_mode, is_kept_while_a_run_holds_it_and_lifted_once_the_run_is_gone)
{
    struct placed_sim {
        const sim_placement *where;
        const fold_case *how;
        running_program program = {};
        std::string slave_path = {};
        pid_t simulator = -1;
        int run = -1;   // holds the mode
        int other = -1; // a second descriptor, the run's own or another program's
        std::string name() const
        {
            return std::string(where->name) + "/" + how->name;
        }
    };
    std::vector<placed_sim> sims;
    for (const sim_placement &where : placements) {
        if (where.needs_root && geteuid() != 0)
            continue;
        for (const fold_case &how : fold_cases) {
            std::vector<std::string> command = where.prefix;
            command.push_back(ZUVO_SIM);
            placed_sim sim{.where = &where, .how = &how, .program = start_program(command)};
            sim.slave_path = read_line(sim.program.out, 2);
            sims.push_back(std::move(sim));
        }
    }
    for (placed_sim &sim : sims) {
        ASSERT_FALSE(sim.slave_path.empty()) << sim.name();
        sim.simulator = simulator_of(sim.program.pid, *sim.where);
        ASSERT_GT(sim.simulator, 0) << sim.name();
        bool folded = sim.how->kind == descriptors::two_opens_folded;
        if (folded)
            stop_simulator(sim.simulator);
        sim.run = open(sim.slave_path.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(sim.run, 0) << sim.name();
        if (sim.how->kind != descriptors::one_run) {
            // Apart enough that a running simulator takes each in on its own.
            if (!folded)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            sim.other = open(sim.slave_path.c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(sim.other, 0) << sim.name();
        }
        ASSERT_EQ(ioctl(sim.run, TIOCEXCL), 0) << sim.name();
        if (folded) {
            ASSERT_EQ(kill(sim.simulator, SIGCONT), 0);
            close(sim.other);
            sim.other = -1;
        }
    }

    // A run that is alive keeps its mode, however long it lasts and whatever
    // closed around it: one wait for every placement.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    for (placed_sim &sim : sims) {
        EXPECT_TRUE(exclusive_through(sim.run))
            << sim.name() << ": lifted under a run that still holds the port";
        // The port is that user's own: only the mode keeps them out.
        if (geteuid() == 0 && sim.where->runs_as_lab_user) {
            EXPECT_EQ(open_errno_as(lab_user, sim.slave_path), EBUSY)
                << sim.name() << ": another user got into a run's port";
        }
    }

    // Gone without TIOCNXCL, as after kill -9: lifted within the second,
    // whatever else closed at the same moment.
    for (placed_sim &sim : sims) {
        bool folded = sim.how->kind == descriptors::closes_folded_at_a_kill;
        if (folded)
            stop_simulator(sim.simulator);
        close(sim.run);
        if (sim.other >= 0)
            close(sim.other);
        if (folded) {
            ASSERT_EQ(kill(sim.simulator, SIGCONT), 0);
        }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<bool> lifted(sims.size(), false);
    while (std::count(lifted.begin(), lifted.end(), false) > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (size_t i = 0; i < sims.size(); ++i)
            lifted[i] = lifted[i] || !exclusive_now(sims[i].slave_path);
    }
    for (size_t i = 0; i < sims.size(); ++i) {
        EXPECT_TRUE(lifted[i]) << sims[i].name() << ": the stale exclusive mode was never lifted";
        kill(sims[i].program.pid, sims[i].where->stop_signal);
        program_result ended = finish_program(sims[i].program, 2);
        EXPECT_FALSE(ended.timed_out) << sims[i].name();
    }
}

} // namespace
#endif
