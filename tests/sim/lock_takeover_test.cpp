// zuvo-test and zuvo-sim --port beside other programs that keep to the
// lock-file convention, at the moments and with the rights a station has: a
// live lock put in place while a stale one is being taken over, and a stale
// lock left by another user's program, which this user may not remove.
// Both programs, the real binaries, in the lock folder of this test
// program's own namespace.
#include "device/protocol.h"
#include "sim/exit_status.h"
#include "tests/support/ci.h"
#include "tests/support/files.h"
#include "tests/support/lock_files.h"
#include "tests/support/oracle.h"
#include "tests/support/program_run.h"
#include "tests/support/row_name.h"
#include "tests/support/started_as.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Not under qemu-user (the ARM builds' emulator): strace and setpriv start
// the programs themselves, and nothing here runs a foreign binary for them.
#ifndef ZUVO_EMULATED
namespace
{

constexpr char lock_folder[] = "/run/lock";
// The owner of a stale lock that another program left: cu and minicom run
// as the station's users, ser2net as root.
constexpr uid_t other_user = 10;

// Long enough for the test to put its lock in place while the program waits
// at the entry of the call that takes the stale one's place.
std::vector<std::string> with_take_over_widened(std::vector<std::string> command)
{
    // A sanitizer build's leak check cannot run under a tracer.
    std::vector<std::string> prefixed{
        "/usr/bin/env", asan_options_with("detect_leaks=0"), "/usr/bin/strace", "-f", "-qq", "-o",
        "/dev/null", "-e",
        // The first call that moves or removes a name in the lock folder.
        "inject=renameat2,unlink:delay_enter=1000000:when=1"};
    prefixed.insert(prefixed.end(), command.begin(), command.end());
    return prefixed;
}

// A port: a pseudo-terminal's slave, belonging to owner as a station's
// adapter belongs to its user; the test keeps the master, the far end.
struct stand_in_port {
    explicit stand_in_port(uid_t owner)
    {
        // The slave belongs to whoever made the pair.
        (void)setfsuid(owner);
        far_end = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        (void)setfsuid(0);
        char name[PATH_MAX];
        if (far_end < 0 || grantpt(far_end) != 0 || unlockpt(far_end) != 0 ||
            ptsname_r(far_end, name, sizeof name) != 0)
            return;
        path = name;
        // Held, so that the terminal stays when a program closes it.
        held = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~stand_in_port()
    {
        for (int end : {held, far_end})
            if (end >= 0)
                (void)close(end);
    }
    stand_in_port(const stand_in_port &) = delete;
    stand_in_port &operator=(const stand_in_port &) = delete;

    int far_end = -1;
    int held = -1;
    std::string path;
};

struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    uid_t owner = 0;
    std::string text;
    bool operator==(const file_identity &) const = default;
};

void PrintTo(const file_identity &file, std::ostream *out)
{
    *out << "inode " << file.inode << " of user " << file.owner << " holding \"" << file.text
         << "\"";
}

file_identity identity_of(const std::string &path)
{
    struct stat found = {};
    if (lstat(path.c_str(), &found) != 0)
        return {};
    return {found.st_dev, found.st_ino, found.st_uid, whole_file(path).value_or("")};
}

std::vector<std::string> entries_under(const std::string &folder)
{
    std::vector<std::string> entries;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        entries.push_back(entry.path().string());
    return entries;
}

void put_lock(const std::string &lock, int pid)
{
    std::ofstream(lock, std::ios::binary) << lock_text_of(pid);
}

// As another program that keeps to the convention puts its lock in place of
// one it judged stale: its own made whole, the stale one removed, its own
// linked to the name.
void put_live_lock_in_place(const std::string &lock)
{
    std::string own = std::string(lock_folder) + "/" + temporary_lock_name_of("another");
    put_lock(own, getpid());
    ASSERT_EQ(unlink(lock.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(link(own.c_str(), lock.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(unlink(own.c_str()), 0);
}

// Waits until the lock at its name has been read that often: the look before
// the open, then the take's own. The watch sees opens too, so that two closes
// never stand side by side unread, where the kernel would fold them into one.
bool lock_read(int watch, const std::string &name, int times, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int seen = 0;
    alignas(inotify_event) char events[4096];
    while (seen < times && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, 50) <= 0)
            continue;
        ssize_t length = read(watch, events, sizeof events);
        for (ssize_t at = 0; at < length;) {
            inotify_event event;
            std::memcpy(&event, events + at, sizeof event);
            if ((event.mask & IN_CLOSE_NOWRITE) != 0 && event.len > 0 &&
                name == events + at + sizeof event)
                ++seen;
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    return seen >= times;
}

enum class program { zuvo_test, zuvo_sim_port };

struct sharing_case {
    const char *name;
    program who;
};

const sharing_case programs[] = {
    {"zuvo_test", program::zuvo_test},
    {"zuvo_sim_port", program::zuvo_sim_port},
};

void PrintTo(const sharing_case &c, std::ostream *out)
{
    *out << c.name;
}

class lock_file_peer : public ::testing::TestWithParam<sharing_case>
{
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: another user's lock, a lab user's run";
        if (GetParam().who == program::zuvo_test && !namespaces_missing().empty())
            SKIP_OR_FAIL_TIER("sim", namespaces_missing());
        for (const std::string &left : entries_under(lock_folder))
            (void)unlink(left.c_str());
    }
    void TearDown() override
    {
        (void)chmod(lock_folder, 0755);
        for (const std::string &left : entries_under(lock_folder))
            (void)unlink(left.c_str());
    }

    // The lock of the port as the program names it: zuvo-test finds the
    // port at /dev/ttyUSB0 in its namespace, zuvo-sim at the path given.
    static std::string lock_of(const stand_in_port &port)
    {
        return GetParam().who == program::zuvo_test ? std::string(lock_folder) + "/LCK..ttyUSB0"
                                                    : lock_path_in(lock_folder, port.path);
    }
};

running_program start_zuvo_test(const std::string &device, std::vector<std::string> command)
{
    program_start how;
    how.lock_folder = lock_folder;
    return start_with_devices({{"ttyUSB0", device}}, command, how);
}

TEST_P(lock_file_peer, a_live_lock_put_in_place_during_the_take_over_is_never_removed)
{
    stand_in_port port(0);
    ASSERT_FALSE(port.path.empty());
    const std::string lock = lock_of(port);
    put_lock(lock, gone_process());
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotify_add_watch(watch, lock_folder, IN_OPEN | IN_CLOSE_NOWRITE), 0);

    running_program run =
        GetParam().who == program::zuvo_test
            ? start_zuvo_test(port.path, with_take_over_widened({ZUVO_TEST}))
            : start_program(with_take_over_widened({ZUVO_SIM, "--port", port.path}));
    bool looked = lock_read(watch, lock.substr(lock.rfind('/') + 1), 2, 5);
    close(watch);
    if (!looked) {
        program_result ended = finish_program(run, 2);
        FAIL() << "the program never read the stale lock twice: " << ended.err;
    }
    put_live_lock_in_place(lock);
    file_identity live = identity_of(lock);
    program_result ended = finish_program(run, 10);

    EXPECT_EQ(identity_of(lock), live) << "the live lock was removed or replaced";
    EXPECT_EQ(waiting_bytes(port.far_end), "") << "bytes sent into the other program's session";
    if (GetParam().who == program::zuvo_test) {
        std::string every_candidate_refused;
        for (const char *candidate : candidate_paths)
            every_candidate_refused += printed::error_opening(candidate);
        EXPECT_EQ(ended.err, every_candidate_refused + printed::open_failed);
        EXPECT_EQ(ended.out, "");
    } else {
        EXPECT_EQ(ended.status, exit_port_held);
        EXPECT_EQ(ended.err, "zuvo-sim: " + port.path + " is held by another program (lock file " +
                                 lock + " of process " + std::to_string(getpid()) + ")\n");
    }
    std::vector<std::string> left = entries_under(lock_folder);
    EXPECT_EQ(left, std::vector<std::string>{lock}) << "another file left in the lock folder";
}

// cu or minicom killed, or ser2net (a root service) crashed: its lock names
// a process that is gone, and it is its user's, in a folder with the sticky
// bit, where nobody else may remove it. It holds nothing: the port is taken
// all the same, held by flock and exclusive mode, and the file stays.
TEST_P(lock_file_peer, a_stale_lock_this_user_may_not_remove_holds_nothing)
{
    ASSERT_EQ(chmod(lock_folder, 01777), 0);
    const bool testing_zuvo_test = GetParam().who == program::zuvo_test;
    // zuvo-test needs a device that answers: a simulator of the lab user's.
    running_program device;
    std::string device_path;
    stand_in_port port(lab_user);
    ASSERT_FALSE(port.path.empty());
    if (testing_zuvo_test) {
        device = start_program(as_lab_user({ZUVO_SIM}));
        device_path = read_line(device.out, 2);
        ASSERT_FALSE(device_path.empty());
    }
    const std::string lock = lock_of(port);
    put_lock(lock, gone_process());
    ASSERT_EQ(chown(lock.c_str(), other_user, other_user), 0);
    file_identity stale = identity_of(lock);

    if (testing_zuvo_test) {
        running_program run = start_zuvo_test(device_path, as_lab_user({ZUVO_TEST}));
        program_result ended = finish_program(run, 10);
        EXPECT_EQ(ended.status, 0) << ended.err;
        EXPECT_EQ(ended.out.rfind(printed::opened("/dev/ttyUSB0"), 0), 0U) << ended.out;
        kill(device.pid, SIGTERM);
        (void)finish_program(device, 2);
    } else {
        running_program sim = start_program(as_lab_user({ZUVO_SIM, "--port", port.path}));
        EXPECT_EQ(read_line(sim.out, 2), port.path) << "the port was refused";
        kill(sim.pid, SIGTERM);
        program_result ended = finish_program(sim, 2);
        EXPECT_EQ(ended.status, exit_no_whole_run) << ended.err;
        // A coverage build's lab user cannot write its counts, and says so:
        // only the simulator's own complaints count.
        EXPECT_EQ(ended.err.find("zuvo-sim: "), std::string::npos) << ended.err;
    }
    EXPECT_EQ(identity_of(lock), stale) << "the other user's stale lock was touched";
    EXPECT_EQ(entries_under(lock_folder), std::vector<std::string>{lock})
        << "a file of the run left in the lock folder";
}

INSTANTIATE_TEST_SUITE_P(beside_another_program, lock_file_peer, ::testing::ValuesIn(programs),
                         by_row_name);

} // namespace
#endif
