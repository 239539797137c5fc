// The strace log reader and the plan drawn from it, on hand-written logs:
// a misread line would aim a fault at the wrong call, or judge a run by the
// wrong one.
#include "tests/inject/injection_plan.h"
#include "tests/inject/strace_log.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

namespace
{

// One log line and what reading it must give. The test compares the call's key, result, error,
// injected mark and moved bytes; name is not looked at there.
struct line_row {
    const char *name;
    const char *line;
    const char *key;
    const char *result;
    const char *error;
    bool injected;
    const char *data;
};

class one_line : public ::testing::TestWithParam<line_row>
{
};

// The port opened first, so the line under test knows descriptor 3.
const std::string opened_port = "7 openat(AT_FDCWD, \"/dev/ttyUSB0\", O_RDWR|O_NOCTTY) = 3\n";

// Each row's line follows opened_port, so calls[0] is the open that ties descriptor 3 to the port
// and calls[1] is the line under test. The size is asserted first: a line that was dropped or
// split in two would make calls[1] missing or the wrong call.
TEST_P(one_line, is_read_as_the_call_it_shows)
{
    const line_row &row = GetParam();
    strace_log log = read_strace_log(opened_port + row.line + "\n");
    ASSERT_EQ(log.calls.size(), 2u);
    const traced_call &call = log.calls[1];
    EXPECT_EQ(call_key(call), row.key);
    EXPECT_EQ(call.result, row.result);
    EXPECT_EQ(call.error, row.error);
    EXPECT_EQ(call.injected, row.injected);
    EXPECT_EQ(call.data, row.data);
}

// Rows that use descriptor 3 get "port" in their key from the open put before them, while 0 and 1
// are known as stdin and stdout without an open. Several rows hold text that could mislead a
// simple search: the buffer "res = )" contains both a " = " and a closing bracket, and the ppoll
// result is followed by a list with braces of its own. The last row is marked injected with an
// empty error, so the mark has to be read by itself and not inferred from a failure.
INSTANTIATE_TEST_SUITE_P(
    strace, one_line,
    ::testing::Values(
        line_row{"padded_before_the_result", "7 fcntl(0, F_GETFD)                 = 0",
                 "fcntl_stdin", "0", "", false, ""},
        line_row{"a_result_sign_inside_the_buffer", "7 write(1, \"res = )\\n\", 8) = 8",
                 "write_stdout", "8", "", false, "res = )\n"},
        line_row{"an_escaped_request_byte", "7 write(3, \"\\1\", 1)                 = 1",
                 "write_port", "1", "", false, "\x01"},
        line_row{"a_quote_inside_the_buffer", "7 read(3, \"\\\"\", 1)                  = 1",
                 "read_port", "1", "", false, "\""},
        line_row{"an_injected_error",
                 "7 ioctl(3, TCGETS, 0x7ffd) = -1 EIO (Input/output error) (INJECTED)",
                 "ioctl_port_TCGETS", "-1", "EIO", true, ""},
        line_row{"a_request_strace_names_twice",
                 "7 ioctl(3, SNDCTL_TMR_START or TCSETS, {c_iflag=INPCK, ...}) = 0",
                 "ioctl_port_TCSETS", "0", "", false, ""},
        line_row{"a_poll_on_the_port",
                 "7 ppoll([{fd=3, events=POLLIN}], 1, {tv_sec=2, tv_nsec=9}, NULL, 8) = 1 "
                 "([{fd=3, revents=POLLIN}], left {tv_sec=2, tv_nsec=8})",
                 "ppoll_port", "1", "", false, ""},
        line_row{"a_lock_file_linked",
                 "7 link(\"/run/lock/LTMP.7\", \"/run/lock/LCK..ttyUSB0\") = 0", "link_lock", "0",
                 "", false, ""},
        line_row{"a_bogus_success", "7 read(3, 0x7ffd, 1) = 0 (INJECTED)", "read_port", "0", "",
                 true, ""}),
    by_row_name);

// The arguments stand in the first half of the write and the result in the second, so both halves
// are needed for one call. Process 8 finishes its exit_group in between and takes index 1; the
// joined write comes at index 2, where it was resumed, because calls are kept in the order they
// finished.
TEST(strace_log, a_call_cut_by_another_process_is_joined_again)
{
    strace_log log = read_strace_log(opened_port + "7 write(3, \"A\", 1 <unfinished ...>\n"
                                                   "8 exit_group(0) = ?\n"
                                                   "7 <... write resumed>) = 1\n");
    ASSERT_EQ(log.calls.size(), 3u);
    EXPECT_EQ(call_key(log.calls[2]), "write_port");
    EXPECT_EQ(log.calls[2].data, "A");
}

// The read is calls[3], after the port's open, the close and the lock file's open. A reader that
// kept the first meaning of descriptor 3 would call it read_port.
TEST(strace_log, descriptors_follow_opens_and_closes)
{
    // The port closed, then a lock file opened as the same number.
    strace_log log = read_strace_log(
        opened_port + "7 close(3) = 0\n"
                      "7 openat(AT_FDCWD, \"/run/lock/LCK..ttyUSB1\", O_RDONLY) = 3\n"
                      "7 read(3, \"      1234\\n\", 31) = 11\n");
    ASSERT_EQ(log.calls.size(), 4u);
    EXPECT_EQ(call_key(log.calls[3]), "read_lock");
}

// Both lines name SIGPIPE, but only the delivery line counts as a signal seen, so the list holds
// it once; the "+++" line fills killed_by instead.
TEST(strace_log, the_end_and_signals_are_read)
{
    strace_log log = read_strace_log("7 --- SIGPIPE {si_signo=SIGPIPE, si_code=SI_KERNEL} ---\n"
                                     "7 +++ killed by SIGPIPE +++\n");
    EXPECT_EQ(log.signals_seen, std::vector<std::string>{"SIGPIPE"});
    EXPECT_EQ(log.killed_by, "SIGPIPE");
}

// A signal put in at a call is judged by where it came: right after that call.
TEST(strace_log, each_signal_knows_the_calls_before_it)
{
    strace_log log = read_strace_log(
        opened_port + "7 ioctl(3, TIOCNXCL) = 0\n"
                      "7 --- SIGTERM {si_signo=SIGTERM, si_code=SI_KERNEL} ---\n"
                      "7 ioctl(3, TIOCNXCL) = 0\n"
                      "7 --- SIGINT {si_signo=SIGINT, si_code=SI_USER, si_pid=9, si_uid=0} ---\n");
    ASSERT_EQ(log.signals.size(), 2u);
    EXPECT_EQ(log.signals[0].name, "SIGTERM");
    // The port's open and the first ioctl had finished, which makes 2.
    EXPECT_EQ(log.signals[0].after, 2u);
    EXPECT_EQ(log.signals[0].pid, 7);
    // The whole line is kept because its si_code tells a SI_KERNEL signal from one sent by a
    // process, as the SI_USER one below is.
    EXPECT_NE(log.signals[0].line.find("SI_KERNEL"), std::string::npos);
    EXPECT_EQ(log.signals[1].name, "SIGINT");
    // Only the second ioctl is added to the count: the SIGTERM line between is not a call, so this
    // is 3 and not 4.
    EXPECT_EQ(log.signals[1].after, 3u);
}

// A short fault-free run: the program's calls start at its first look at a
// standard stream, and each phase starts at its landmark.
const std::string short_run =
    "7 execve(\"/x/zuvo-test\", [\"zuvo-test\"], 0x7ffd /* 9 vars */) = 0\n"
    "7 openat(AT_FDCWD, \"/lib/libc.so.6\", O_RDONLY|O_CLOEXEC) = 3\n"
    "7 close(3) = 0\n"
    "7 fcntl(0, F_GETFD) = 0\n"
    "7 openat(AT_FDCWD, \"/dev/ttyUSB0\", O_RDWR|O_NOCTTY) = 3\n"
    "7 flock(3, LOCK_EX|LOCK_NB) = 0\n"
    "7 write(1, \"Opened Device /dev/ttyUSB0\\n\", 27) = 27\n"
    "7 ioctl(3, TCGETS, {c_iflag=0, ...}) = 0\n"
    "7 write(3, \"\\1\", 1) = 1\n"
    "7 read(3, \"D\", 1) = 1\n"
    "7 write(3, \"A\", 1) = 1\n"
    "7 read(3, \"!\", 1) = 1\n"
    "7 write(3, \"A\", 1) = 1\n"
    "7 read(3, \"\\\"\", 1) = 1\n"
    "7 ioctl(3, TIOCNXCL) = 0\n"
    "7 exit_group(0) = ?\n";

// The execve and the open and close of the C library are left out, so the first program call is
// index 3 of the log. calls[1] is then the port's open, and its occurrence is 2 because the count
// runs over the whole log, start-up included.
TEST(strace_log, the_program_starts_at_its_first_look_at_a_stream)
{
    strace_log log = read_strace_log(short_run);
    std::vector<size_t> calls = program_calls(log);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(call_key(log.calls[calls.front()]), "fcntl_stdin");
    // The loader's open of the C library came before: it is the first openat.
    EXPECT_EQ(occurrence_of(log, calls[1]), 2);
}

TEST(injection_plan, phases_follow_the_landmarks)
{
    strace_log log = read_strace_log(short_run);
    std::vector<size_t> calls = program_calls(log);
    std::vector<call_place> places = phases_of(log, calls);
    // places runs parallel to calls: places[i] describes log.calls[calls[i]]. The 16 lines of
    // short_run less 3 of start-up leave 13 entries, as many as want lists.
    ASSERT_EQ(places.size(), calls.size());
    std::vector<run_phase> want = {run_phase::start,   run_phase::claim,   run_phase::claim,
                                   run_phase::claim,   run_phase::set_up,  run_phase::probe,
                                   run_phase::probe,   run_phase::queries, run_phase::queries,
                                   run_phase::queries, run_phase::queries, run_phase::restore,
                                   run_phase::restore};
    ASSERT_EQ(places.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(places[i].phase, want[i]) << log.calls[calls[i]].line;
    // Passes count from 0. Entry 7 is the write of the first query and entry 10 the read that
    // answers the second, so the pass has moved on by then.
    EXPECT_EQ(places[7].pass, 0);
    EXPECT_EQ(places[10].pass, 1);
}

TEST(injection_plan, a_candidate_is_claimed_from_the_look_at_its_lock_file)
{
    // The next candidate's lock is looked at before its port is opened:
    // that look ends the rejected port's give-back.
    strace_log log = read_strace_log(
        "7 fcntl(0, F_GETFD) = 0\n"
        "7 openat(AT_FDCWD, \"/dev/ttyUSB0\", O_RDWR|O_NOCTTY) = 3\n"
        "7 write(3, \"\\1\", 1) = 1\n"
        "7 read(3, \"x\", 1) = 1\n"
        "7 ioctl(3, TIOCNXCL) = 0\n"
        "7 openat(AT_FDCWD, \"/run/lock/LCK..ttyUSB1\", O_RDONLY|O_NOFOLLOW) = -1 ENOENT (No "
        "such file or directory)\n"
        "7 openat(AT_FDCWD, \"/dev/ttyUSB1\", O_RDWR|O_NOCTTY) = 3\n");
    std::vector<size_t> calls = program_calls(log);
    std::vector<call_place> places = phases_of(log, calls);
    // The log opens with the look at stdin, so all seven calls belong to the program and places
    // has the same indexes as the log's lines.
    ASSERT_EQ(places.size(), 7u);
    EXPECT_EQ(places[4].phase, run_phase::restore);
    EXPECT_EQ(places[4].port, 0);
    // Entry 5 is an open that failed with ENOENT; it starts the claim of port 1 all the same, as a
    // missing lock file is still a look at it.
    for (size_t i : {5u, 6u}) {
        EXPECT_EQ(places[i].phase, run_phase::claim) << log.calls[calls[i]].line;
        EXPECT_EQ(places[i].port, 1) << log.calls[calls[i]].line;
    }
}

TEST(injection_plan, each_kind_at_its_first_second_middle_and_last_invocation)
{
    strace_log log = read_strace_log(short_run);
    std::vector<size_t> calls = program_calls(log);
    std::vector<injection> plan = plan_injections(
        log, calls, [](const std::string &key, const call_place &) { return key == "write_port"; });
    // Three writes to the port: first, second and last (the middle is the second).
    std::vector<std::string> names;
    // The plan may hold other errors for the same calls, so only the EIO ones are compared. The
    // when numbers start at 2 because strace counts every write: the "Opened Device" line to
    // stdout is the first, and the three port writes are 2, 3 and 4.
    for (const injection &i : plan)
        if (i.error == "EIO")
            names.push_back(i.name + " when=" + std::to_string(i.when));
    EXPECT_EQ(names, (std::vector<std::string>{"write_port_first_EIO when=2",
                                               "write_port_second_EIO when=3",
                                               "write_port_last_EIO when=4"}));
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(strace_inject(plan.front()), "inject=write:error=EIO:when=2");
}

// EWOULDBLOCK and EAGAIN are one number on Linux, and strace knows it as EAGAIN. The injection's
// name keeps the first spelling while the text handed to strace uses the second. The name says
// "only" since short_run has a single flock.
TEST(injection_plan, an_error_strace_names_otherwise_is_asked_by_that_name)
{
    strace_log log = read_strace_log(short_run);
    std::vector<injection> plan =
        plan_injections(log, program_calls(log), [](const std::string &key, const call_place &) {
            return key == "flock_port";
        });
    // Without this flag the test would pass when the plan held no such injection, as the loop
    // would then check nothing.
    bool seen = false;
    for (const injection &i : plan)
        if (i.name == "flock_port_only_EWOULDBLOCK") {
            seen = true;
            EXPECT_EQ(strace_inject(i), "inject=flock:error=EAGAIN:when=1");
        }
    EXPECT_TRUE(seen);
}

} // namespace
