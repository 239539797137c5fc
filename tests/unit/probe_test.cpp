// search_zuvo, the probe of one candidate, against a pty whose master plays
// the device.
#include "device/discovery.h"
#include "serial/hold/lock_file.h"
#include "serial/link.h"
#include "tests/support/lock_files.h"
#include "tests/support/row_name.h"
#include "tests/support/temporary_folder.h"
#include "tests/unit/lock_folder.h"
#include "tests/unit/pty_device.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

struct probe_case {
    const char *name;
    std::string identify_reply;   // what the device answers 0x01 with
    std::string stale_input = ""; // waiting in the port before the probe, a whole line
    bool accepted;
    bool read_err;   // a short read is reported on standard output
    std::string err; // standard error, exactly
};

const probe_case probe_cases[] = {
    {.name = "answering_device_is_accepted",
     .identify_reply = "Dzu123",
     .accepted = true,
     .read_err = false,
     .err = printed::found("zu123")},
    {.name = "only_five_version_bytes_are_read",
     .identify_reply = "Dzu123456",
     .accepted = true,
     .read_err = false,
     .err = printed::found("zu123")},
    {.name = "lower_case_d_is_rejected_with_response",
     .identify_reply = "dzu123",
     .accepted = false,
     .read_err = false,
     .err = printed::response('d')},
    {.name = "swapped_prefix_is_rejected_silently",
     .identify_reply = "Duz123",
     .accepted = false,
     .read_err = false,
     .err = ""},
    {.name = "upper_case_prefix_is_rejected_silently",
     .identify_reply = "DZU123",
     .accepted = false,
     .read_err = false,
     .err = ""},
    {.name = "prefix_alone_is_accepted_after_read_err",
     .identify_reply = "Dzu",
     .accepted = true,
     .read_err = true,
     .err = printed::found("zu")},
    {.name = "silent_port_shows_a_zero_byte",
     .identify_reply = "",
     .accepted = false,
     .read_err = true,
     .err = printed::response('\0')},
    {.name = "d_then_silence_is_rejected_silently",
     .identify_reply = "D",
     .accepted = false,
     .read_err = true,
     .err = ""},
    {.name = "stale_d_in_the_input_is_not_an_answer",
     .identify_reply = "d",
     .stale_input = "Dzu123\n",
     .accepted = false,
     .read_err = false,
     .err = printed::response('d')},
};

void PrintTo(const probe_case &c, std::ostream *out)
{
    *out << c.name;
}

class probe_test : public ::testing::TestWithParam<probe_case>
{
};

TEST_P(probe_test, answers_decide_acceptance)
{
    const probe_case &c = GetParam();
    pty_pair pty;
    put_former_settings(pty.slave);
    if (!c.stale_input.empty()) {
        ASSERT_EQ(write(pty.master, c.stale_input.data(), c.stale_input.size()),
                  static_cast<ssize_t>(c.stale_input.size()));
        pollfd p{pty.slave, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
    }

    int found = -2;
    captured_output output;
    std::string received;
    {
        fake_device device(pty, {.identify_reply = c.identify_reply});
        output = capture_output([&] { found = search_zuvo(pty.slave_path.c_str()); });
        received = device.finish();
    }

    std::string expected_out = printed::opened(pty.slave_path);
    if (c.read_err)
        expected_out += printed::read_err(fd);
    EXPECT_EQ(output.out, expected_out);
    EXPECT_EQ(output.err, c.err);
    EXPECT_EQ(received, "\x01") << "exactly one identification request, nothing more";

    if (c.accepted) {
        EXPECT_GE(found, 0);
        EXPECT_EQ(found, fd);
        struct termios port = pty.settings();
        EXPECT_EQ(port.c_lflag, 0u) << "working settings left on the accepted port";
        EXPECT_EQ(port.c_cc[VTIME], 30);
        close(found);
    } else {
        EXPECT_EQ(found, -1);
        EXPECT_TRUE(same_settings(pty.settings(), former_settings()))
            << "a rejected port gets its former settings back";
        errno = 0;
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "a rejected port is closed";
        EXPECT_EQ(errno, EBADF);
    }
}

INSTANTIATE_TEST_SUITE_P(replies, probe_test, ::testing::ValuesIn(probe_cases), by_row_name);

// Another program's hold on a port, and how to see that it still holds it.
struct held_port_case {
    const char *name;
    std::function<int(const pty_pair &)> hold; // its descriptor of the port
    std::function<bool(const pty_pair &, int held)> still_held;
    // A hold the probe can see without a descriptor: then the port is never
    // opened at all, since an open alone raises a real port's modem lines.
    bool never_opened = false;
    // The candidate path is a symbolic link to the port, whose lock is the
    // device's own.
    bool through_a_link = false;
};

// qemu-user (the cross builds' emulator) does not pass the TIOCGEXCL query
// on, so there the exclusive mode cannot be seen: the rows that look at it
// are left out under it (ZUVO_EMULATED), and run on this machine's own build.
[[maybe_unused]] bool still_exclusive(const pty_pair &, int held)
{
    int exclusive = 0;
    return ioctl(held, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

bool still_locked(const pty_pair &pty, int)
{
    int other = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
    bool refused = flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(other);
    return refused;
}

// A terminal program that holds the port by the lock-file convention: its
// lock names a process that is alive (the test's parent, ctest).
int hold_by_lock_file(const pty_pair &pty)
{
    std::ofstream(lock_path_for(pty.slave_path), std::ios::binary) << lock_text_of(getppid());
    return dup(pty.slave);
}

bool lock_file_untouched(const pty_pair &pty, int)
{
    return whole_file(lock_path_for(pty.slave_path)) == lock_text_of(getppid());
}

// Whatever else another user can put at the lock's name in a lock folder
// that everyone may write: nothing anyone could judge stale, so the port
// counts as held; the look never waits on it, and it is never removed.
int hold_by_fifo_at_lock_name(const pty_pair &pty)
{
    EXPECT_EQ(mkfifo(lock_path_for(pty.slave_path).c_str(), 0666), 0);
    return dup(pty.slave);
}

int hold_by_device_node_at_lock_name(const pty_pair &pty)
{
    // The null device's numbers: an open of it succeeds and reads nothing.
    EXPECT_EQ(mknod(lock_path_for(pty.slave_path).c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    return dup(pty.slave);
}

// A symbolic link at the lock's name is nobody's lock either, wherever it
// leads: to a stale lock, which a followed link would have removed and
// replaced, or nowhere, which a followed link would have read as no lock.
std::string stale_lock_target()
{
    return std::string(lock_folder) + "/stale-lock-of-a-process-gone";
}

int hold_by_link_to_a_stale_lock(const pty_pair &pty)
{
    const std::string target = stale_lock_target();
    std::ofstream(target, std::ios::binary) << lock_text_of(gone_process());
    EXPECT_EQ(symlink(target.c_str(), lock_path_for(pty.slave_path).c_str()), 0);
    return dup(pty.slave);
}

bool link_to_stale_lock_untouched(const pty_pair &pty)
{
    const std::string target = stale_lock_target();
    std::string text = whole_file(target).value_or("");
    // Still the link, and the lock it leads to still the gone process's.
    bool untouched = link_target(lock_path_for(pty.slave_path)) == target &&
                     text.size() == lock_text_of(0).size() && text != lock_text_of(getpid());
    (void)unlink(target.c_str());
    return untouched;
}

int hold_by_dangling_link(const pty_pair &pty)
{
    EXPECT_EQ(symlink("/nonexistent/zuvo-lock", lock_path_for(pty.slave_path).c_str()), 0);
    return dup(pty.slave);
}

bool lock_name_kept_as(const pty_pair &pty, mode_t type)
{
    struct stat found = {};
    return lstat(lock_path_for(pty.slave_path).c_str(), &found) == 0 &&
           (found.st_mode & S_IFMT) == type;
}

const held_port_case held_port_cases[] = {
    {.name = "by_a_lock_file_of_a_live_process",
     .hold = hold_by_lock_file,
     .still_held = lock_file_untouched,
     .never_opened = true},
    // The lock is named after the device the link leads to, as a program
    // that opens the device by its own name names it.
    {.name = "by_a_lock_file_of_a_live_process_through_a_symbolic_link",
     .hold = hold_by_lock_file,
     .still_held = lock_file_untouched,
     .never_opened = true,
     .through_a_link = true},
    {.name = "by_a_fifo_at_the_lock_files_name",
     .hold = hold_by_fifo_at_lock_name,
     .still_held = [](const pty_pair &pty, int) { return lock_name_kept_as(pty, S_IFIFO); },
     .never_opened = true},
    {.name = "by_a_symbolic_link_at_the_lock_files_name_to_a_stale_lock",
     .hold = hold_by_link_to_a_stale_lock,
     .still_held = [](const pty_pair &pty, int) { return link_to_stale_lock_untouched(pty); },
     .never_opened = true},
    {.name = "by_a_dangling_symbolic_link_at_the_lock_files_name",
     .hold = hold_by_dangling_link,
     .still_held =
         [](const pty_pair &pty, int) {
             return link_target(lock_path_for(pty.slave_path)) == "/nonexistent/zuvo-lock";
         },
     .never_opened = true},
    {.name = "locked_by_another_descriptor", .hold = locked_by_another, .still_held = still_locked},
    // Only root makes device nodes; the tiers run as root.
    {.name = "by_a_device_node_at_the_lock_files_name",
     .hold = hold_by_device_node_at_lock_name,
     .still_held = [](const pty_pair &pty, int) { return lock_name_kept_as(pty, S_IFCHR); },
     .never_opened = true},
#ifndef ZUVO_EMULATED
    // Root opens an exclusive port all the same: the flag itself must be looked at.
    {.name = "in_exclusive_mode_set_by_another_descriptor",
     .hold = exclusive_by_another,
     .still_held = still_exclusive},
#endif
};

void PrintTo(const held_port_case &c, std::ostream *out)
{
    *out << c.name;
}

class held_port : public ::testing::TestWithParam<held_port_case>
{
};

TEST_P(held_port, is_refused_as_not_opened_and_left_as_it_was)
{
    const held_port_case &c = GetParam();
    pty_pair pty;
    put_former_settings(pty.slave);
    int held = c.hold(pty);
    ASSERT_GE(held, 0);
    temporary_folder links("zuvo-probe-link");
    std::string candidate = pty.slave_path;
    if (c.through_a_link) {
        ASSERT_FALSE(links.path.empty());
        candidate = links.path + "/ttyUSB0";
        ASSERT_EQ(symlink(pty.slave_path.c_str(), candidate.c_str()), 0);
    }
    open_watch opens(pty.slave_path);
    ASSERT_TRUE(opens.watching());

    int found = 0;
    captured_output output = capture_output([&] { found = search_zuvo(candidate.c_str()); });

    if (c.never_opened) {
        EXPECT_FALSE(opens.opened()) << "the port was opened";
        // The watch itself sees an open: the check above could fail.
        int mine = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY);
        EXPECT_TRUE(opens.opened()) << "the watch sees no open";
        close(mine);
    }
    EXPECT_EQ(found, -1);
    EXPECT_EQ(output.out, "") << "no \"Opened Device\" for a port that is taken";
    EXPECT_EQ(output.err, printed::error_opening(candidate));
    EXPECT_EQ(pty.drain_master(), "") << "a request sent to a port that is taken";
    EXPECT_TRUE(same_settings(pty.settings(), former_settings())) << "its settings changed";
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the refused port is kept open";
    EXPECT_TRUE(c.still_held(pty, held)) << "the other program's hold was taken away";
    (void)ioctl(held, TIOCNXCL);
    close(held);
    // The other program is gone; the next test's pty may get this one's name.
    (void)unlink(lock_path_for(pty.slave_path).c_str());
}

INSTANTIATE_TEST_SUITE_P(by_another_program, held_port, ::testing::ValuesIn(held_port_cases),
                         by_row_name);

#ifndef ZUVO_EMULATED
// While the run lasts, the port is the program's alone; once it is given back,
// by the end of the run or by a signal's restore, others may take it again.
TEST(claimed_port, is_held_until_it_is_given_back)
{
    for (const give_back_way &c : give_back_ways) {
        SCOPED_TRACE(c.what);
        pty_pair pty;
        put_former_settings(pty.slave);
        int found = -1;
        {
            fake_device device(pty, {});
            (void)capture_output([&] { found = search_zuvo(pty.slave_path.c_str()); });
            device.finish();
        }
        ASSERT_GE(found, 0);
        EXPECT_TRUE(still_exclusive(pty, pty.slave)) << "the port in use is not exclusive";
        EXPECT_TRUE(still_locked(pty, found)) << "the port in use is not locked";
        EXPECT_EQ(whole_file(lock_path_for(pty.slave_path)), lock_text_of(getpid()))
            << "the port in use has no lock file naming this process";

        c.give_back();
        EXPECT_FALSE(still_exclusive(pty, pty.slave)) << "exclusive mode outlived the restore";
        EXPECT_EQ(access(lock_path_for(pty.slave_path).c_str(), F_OK), -1)
            << "the lock file outlived the restore";
        close(found);
        EXPECT_FALSE(still_locked(pty, -1)) << "the lock outlived the port";
    }
}
#endif

// Locks that hold nothing, and lock folders the run cannot use: the port is
// taken all the same, and whatever lock file the run made is gone after it.
TEST(lock_file, that_holds_nothing_never_keeps_the_device_from_the_run)
{
    struct lock_case {
        const char *what;
        std::function<void(const std::string &lock)> prepare;
        bool lock_during_run; // the run holds a lock file of its own
    };
    const lock_case table[] = {
        {"no lock file", [](const std::string &) {}, true},
        {"stale: its process is gone",
         [](const std::string &lock) {
             std::ofstream(lock, std::ios::binary) << lock_text_of(gone_process());
         },
         true},
        {"naming no process", [](const std::string &lock) { std::ofstream(lock) << "\n"; }, true},
        {"no lock folder", [](const std::string &) { lock_folder = "/nonexistent/zuvo-locks"; },
         false},
    };
    const char *own_folder = lock_folder;
    for (const lock_case &c : table) {
        SCOPED_TRACE(c.what);
        pty_pair pty;
        const std::string lock = lock_path_for(pty.slave_path);
        c.prepare(lock);
        int found = -1;
        {
            fake_device device(pty, {});
            (void)capture_output([&] { found = search_zuvo(pty.slave_path.c_str()); });
            device.finish();
        }
        EXPECT_GE(found, 0) << "a lock that holds nothing kept the device";
        if (c.lock_during_run) {
            EXPECT_EQ(whole_file(lock), lock_text_of(getpid()));
        }
        close_zuvo();
        EXPECT_EQ(access(lock_path_for(pty.slave_path).c_str(), F_OK), -1)
            << "a lock file is left after the restore";
        if (found >= 0)
            close(found);
        lock_folder = own_folder;
    }
}

int open_descriptor_count()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (readdir(dir) != nullptr)
        ++count;
    closedir(dir);
    return count;
}

class scratch_dir : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(scratch_.path.empty());
        dir = scratch_.path;
    }

    // What the probe must do with a path that opens but is no port: say
    // only that it could not be opened, and keep no descriptor of it.
    void expect_refused_as_no_port(const std::string &path)
    {
        int descriptors = open_descriptor_count();
        int found = 0;
        captured_output output = capture_output([&] { found = search_zuvo(path.c_str()); });
        EXPECT_EQ(found, -1);
        EXPECT_EQ(output.out, "");
        EXPECT_EQ(output.err, printed::error_opening(path));
        EXPECT_EQ(open_descriptor_count(), descriptors);
    }

    temporary_folder scratch_{"zuvo-probe"};
    std::string dir;
};

TEST_F(scratch_dir, regular_file_at_a_device_path_is_refused_and_left_unchanged)
{
    // What an "echo > /dev/ttyUSB0" leaves behind, with a content that would
    // pass the identification if the probe talked to it.
    std::string path = dir + "/ttyUSB0";
    const std::string content = "Dzu123 left by a shell\n";
    std::ofstream(path, std::ios::binary) << content;

    expect_refused_as_no_port(path);
    EXPECT_EQ(whole_file(path), content);
}

TEST_F(scratch_dir, fifo_at_a_device_path_is_refused_and_never_written)
{
    std::string path = dir + "/ttyACM0";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    expect_refused_as_no_port(path);
    char byte;
    EXPECT_LE(read(reader, &byte, 1), 0) << "the request went into the FIFO";
    close(reader);
}

TEST_F(scratch_dir, missing_path_is_reported_on_standard_error)
{
    std::string path = dir + "/ttyUSB1";
    int found = 0;
    captured_output output = capture_output([&] { found = search_zuvo(path.c_str()); });
    EXPECT_EQ(found, -1);
    EXPECT_EQ(fd, -1) << "the failed open's result is kept";
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, printed::error_opening(path));
}

} // namespace
