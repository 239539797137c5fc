// zuvo-sim and a port left in exclusive mode by a run that could not give it
// back: the simulator keeps its slave open, so the kernel would keep the mode
// for good and refuse every later run.
#include "tests/sim/running_sim.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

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

TEST(stale_exclusive_mode, is_lifted_once_no_other_program_has_the_port_open)
{
    running_sim sim({});
    ASSERT_FALSE(sim.slave_path.empty());
    int run = open(sim.slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(run, 0);
    ASSERT_EQ(ioctl(run, TIOCEXCL), 0);

    // A run that is alive keeps its mode, however long it lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(exclusive_through(run)) << "lifted under a run that still holds the port";

    // Gone without TIOCNXCL, as after kill -9.
    close(run);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool lifted = false;
    while (!lifted && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lifted = !exclusive_now(sim.slave_path);
    }
    EXPECT_TRUE(lifted) << "the stale exclusive mode was never lifted";
    EXPECT_EQ(sim.finish(SIGTERM).status, 0);
}

} // namespace
#endif
