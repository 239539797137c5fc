// The real zuvo-sim on a "real" port: a pseudo-terminal's slave stands in
// for the port, and the test holds the master, playing the station's side of
// the cable. Checked here: the claim (flock, lock file, exclusive mode), the
// set-up and the former settings given back on every ending, the report and
// its status, and the bad ports. What only a real UART shows (parity and
// framing errors) is in the marks' and the report's tables.
//
// The rows that start zuvo-sim through env(1) or setpriv(1), programs of
// this machine, which cannot start a cross build's zuvo-sim, are left out
// under the emulator (ZUVO_EMULATED); this machine's own build runs them.
#include "device/protocol.h"
#include "serial/hold/lock_file.h"
#include "sim/answer.h"
#include "sim/line_settings.h"
#include "sim/station_report.h"
#include "sim/trace.h"
#include "tests/sim/private_lock_folder.h"
#include "tests/sim/running_sim.h"
#include "tests/support/ci.h"
#include "tests/support/files.h"
#include "tests/support/lock_files.h"
#include "tests/support/oracle.h"
#include "tests/support/program_run.h"
#include "tests/support/row_name.h"
#include "tests/support/serial_records.h"
#include "tests/support/started_as.h"
#include "tests/support/temporary_folder.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace std::string_literals;

// Set once in main, before any test.
std::string lock_folder_problem = "not entered";

constexpr int reply_ms = 1000;

std::string whole_run()
{
    return "\x01"s + std::string(query_count, 'A');
}

// What the simulator answers to requests, as its own rule says.
std::string answers_to(const std::string &requests)
{
    sim_options options;
    device_state state;
    std::string answers;
    for (char request : requests)
        answers += answer_request(options, state, static_cast<unsigned char>(request)).now;
    return answers;
}

// The port: the slave of a pseudo-terminal, at settings a fresh USB serial
// port has (9600 baud, canonical, echo), so that a set-up and a restore show.
class stand_in_port : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!lock_folder_problem.empty())
            SKIP_OR_FAIL_TIER("sim", lock_folder_problem);
        empty_lock_folder();
        station = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(station, 0);
        char name[PATH_MAX];
        ASSERT_EQ(grantpt(station), 0);
        ASSERT_EQ(unlockpt(station), 0);
        ASSERT_EQ(ptsname_r(station, name, sizeof name), 0);
        path = name;
        // The test's own hold on the slave: it asks the port's flags through
        // it, and it keeps the terminal from going when the simulator closes.
        port = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(port, 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(port, &t), 0);
        cfsetspeed(&t, B9600);
        t.c_lflag |= ICANON | ECHO;
        ASSERT_EQ(tcsetattr(port, TCSANOW, &t), 0);
        ASSERT_EQ(tcgetattr(station, &former), 0);
        lock = lock_path_in(lock_folder, path);
        // The ARM builds' user-mode emulator does not pass the exclusive-mode
        // query on: there the rows that need it are left out (ZUVO_EMULATED),
        // and the others check the rest of the claim.
        int flag = 0;
        exclusive_known = ioctl(port, TIOCGEXCL, &flag) == 0;
    }

    void TearDown() override
    {
        if (port >= 0)
            (void)close(port);
        if (station >= 0)
            (void)close(station);
    }

    struct termios settings_now() const
    {
        struct termios t;
        EXPECT_EQ(tcgetattr(port, &t), 0);
        return t;
    }

    // Whether the port is in exclusive mode; where that cannot be asked,
    // the answer a check expects, so that only what can be seen is judged.
    bool exclusive(bool expected) const
    {
        int flag = 0;
        if (!exclusive_known)
            return expected;
        EXPECT_EQ(ioctl(port, TIOCGEXCL, &flag), 0);
        return flag != 0;
    }

    bool flocked() const
    {
        if (flock(port, LOCK_EX | LOCK_NB) != 0)
            return true;
        (void)flock(port, LOCK_UN);
        return false;
    }

    void send(const std::string &bytes) const
    {
        ASSERT_EQ(write(station, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // The requests, and their answers back: once they are in, the simulator
    // has read every request.
    void exchange(const std::string &requests) const
    {
        send(requests);
        std::string answers = answers_to(requests);
        EXPECT_EQ(read_for(station, answers.size(), reply_ms), answers);
    }

    // Bytes the station sent before the simulator was there, waiting in the
    // port's input: the fresh port echoes them, and once the echo is back
    // they are in.
    void leave_waiting(const std::string &bytes) const
    {
        send(bytes);
        EXPECT_EQ(read_for(station, bytes.size(), reply_ms), bytes) << "the echo";
    }

    // Everything the claim and the set-up changed is as it was before.
    void expect_left_as_it_was() const
    {
        EXPECT_TRUE(same_line_settings(settings_now(), former))
            << settings_fields(settings_now()) << "\nnot\n"
            << settings_fields(former);
        EXPECT_FALSE(exclusive(false));
        EXPECT_FALSE(flocked());
        EXPECT_FALSE(exists(lock));
    }

    int station = -1; // the master: the far end of the cable
    int port = -1;
    std::string path;
    std::string lock;
    struct termios former;
    bool exclusive_known = false;
};

std::string report(const std::string &received, const struct termios &line,
                   const std::string &meaning, const std::string &verdict)
{
    return "received: " + received + "\nline: " + describe_settings(line) + "\nerrors: none\n" +
           meaning + "verdict: " + verdict + "\n";
}

using port_run = stand_in_port;

TEST_F(port_run, a_whole_run_is_answered_on_a_claimed_port_and_the_port_given_back)
{
    running_sim sim({"--port", path});
    ASSERT_EQ(sim.slave_path, path) << "the port's path, once it is ready";

    // Claimed three ways, as serial programs hold a port.
    EXPECT_TRUE(exclusive(true));
    EXPECT_TRUE(flocked());
    EXPECT_EQ(whole_file(lock).value_or(""), lock_text_of(sim.pid));
    // 38400 8E1 raw, every damaged byte marked (the pseudo-terminal itself
    // keeps neither parity nor a size other than 8 bits).
    struct termios during = settings_now();
    EXPECT_EQ(cfgetospeed(&during), B38400);
    EXPECT_EQ(cfgetispeed(&during), B38400);
    EXPECT_EQ(during.c_iflag, static_cast<tcflag_t>(INPCK | PARMRK));
    EXPECT_EQ(during.c_oflag, 0U);
    EXPECT_EQ(during.c_lflag, 0U);
    EXPECT_EQ(during.c_cflag & (CSTOPB | PARODD | CRTSCTS | CLOCAL), static_cast<tcflag_t>(CLOCAL));

    exchange("\x01");
    exchange(std::string(query_count, 'A'));
    sim_result result = sim.finish(SIGTERM);
    EXPECT_EQ(result.status, exit_clean_run);
    EXPECT_EQ(result.out,
              report("257 bytes", during, "", "one whole, clean run: the station works"));
    EXPECT_EQ(result.err, "");
    expect_left_as_it_was();
}

// Each a run the station could send, whole or not, ended by SIGTERM.
struct run_case {
    const char *name;
    std::string requests;
    std::string received; // the report's count
    std::string meaning;
    std::string verdict;
    int status;
    std::string waiting{}; // in the port's input before the simulator starts
};

const run_case run_cases[] = {
    {"nothing_sent", "", "0 bytes",
     "no byte came: see that zuvo-test runs on the station's port and that the cable is a "
     "null-modem one (a straight cable joins the two sending lines)\n",
     "no whole run", exit_no_whole_run},
    {"a_run_cut_short",
     "\x01"
     "AAAAAAAAAA",
     "11 bytes", "0x01 and 10 of 256 'A' came: the run was cut short\n", "no whole run",
     exit_no_whole_run},
    // Read with PARMRK, a real 0xff comes doubled: it is still one byte.
    {"a_real_ff_is_one_byte", "\xff\x01", "2 bytes",
     "not one run: byte 1 is 0xff where 0x01 was due\n", "no whole run", exit_no_whole_run},
    {"two_runs", whole_run() + whole_run(), "514 bytes",
     "2 whole runs came, not one: start zuvo-sim afresh for each run it is to judge\n",
     "no whole run", exit_no_whole_run},
    // Queries of a run before the simulator's: the set-up discards them, so
    // they are neither answered nor counted.
    {"bytes_waiting_on_the_port_at_the_start_are_no_part_of_the_run", whole_run(), "257 bytes", "",
     "one whole, clean run: the station works", exit_clean_run, "AAAA"},
};

void PrintTo(const run_case &c, std::ostream *out)
{
    *out << c.name;
}

class port_runs : public stand_in_port, public ::testing::WithParamInterface<run_case>
{
};

TEST_P(port_runs, are_judged_in_the_report_and_its_status)
{
    const run_case &c = GetParam();
    if (!c.waiting.empty())
        leave_waiting(c.waiting);
    running_sim sim({"--port", path});
    ASSERT_EQ(sim.slave_path, path);
    struct termios during = settings_now();
    exchange(c.requests);
    sim_result result = sim.finish(SIGTERM);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, report(c.received, during, c.meaning, c.verdict));
    expect_left_as_it_was();
}

INSTANTIATE_TEST_SUITE_P(station, port_runs, ::testing::ValuesIn(run_cases), by_row_name);

TEST_F(port_run, the_trace_shows_the_bytes_as_they_came_not_as_marked)
{
    running_sim sim({"--port", path, "--trace"});
    ASSERT_EQ(sim.slave_path, path);
    exchange("\xff\x01");
    sim_result result = sim.finish(SIGTERM);
    trace_log log = read_trace(result.err);
    EXPECT_EQ(log.bad_lines, std::vector<std::string>{});
    EXPECT_EQ(bytes_received(log.entries), "\xff\x01");
}

TEST_F(port_run, a_hang_up_mid_run_ends_it_with_its_own_status)
{
    running_sim sim({"--port", path});
    ASSERT_EQ(sim.slave_path, path);
    exchange("\x01"
             "AAAAA");
    // The far end goes: the slave hangs up as a port whose adapter is pulled.
    (void)close(station);
    station = -1;
    sim_result result = sim.finish(0);
    EXPECT_EQ(result.status, exit_hung_up);
    EXPECT_NE(result.out.find("the port hung up: its adapter was unplugged, or its driver gave it "
                              "up\n0x01 and 5 of 256 'A' came: the run was cut short\nverdict: "
                              "hung up\n"),
              std::string::npos)
        << result.out;
    EXPECT_FALSE(exists(lock));
}

// Every ending signal gives the port back; the three that stop a run also
// bring its report, the others end the simulator as they would have.
struct signal_case {
    const char *name;
    int signal;    // a number, or one of the two real-time ones below
    bool reported; // stopped with a report, or ended by the signal
};

// The real-time signals' numbers are known only at run time.
constexpr int a_real_time_one = -1; // SIGRTMIN + 1
constexpr int the_last_one = -2;    // SIGRTMAX

int number_of(int signal)
{
    if (signal == a_real_time_one)
        return SIGRTMIN + 1;
    return signal == the_last_one ? SIGRTMAX : signal;
}

const signal_case signal_cases[] = {
    {"sigterm", SIGTERM, true},
    {"sigint", SIGINT, true},
    {"sighup", SIGHUP, true},
    {"sigquit", SIGQUIT, false},
    {"sigusr1", SIGUSR1, false},
    {"sigalrm", SIGALRM, false},
    {"sigsegv", SIGSEGV, false},
    {"sigabrt", SIGABRT, false},
    {"a_real_time_signal", a_real_time_one, false},
#ifndef ZUVO_EMULATED
    // qemu-user has no host signal for the last real-time ones: this test,
    // emulated too, cannot send SIGRTMAX there (EINVAL).
    {"the_last_real_time_signal", the_last_one, false},
#endif
};

void PrintTo(const signal_case &c, std::ostream *out)
{
    *out << c.name;
}

class port_signals : public stand_in_port, public ::testing::WithParamInterface<signal_case>
{
};

TEST_P(port_signals, give_the_port_back_before_the_end)
{
    const signal_case &c = GetParam();
    int number = number_of(c.signal);
    running_sim sim({"--port", path});
    ASSERT_EQ(sim.slave_path, path);
    exchange("\x01"
             "A");
    ASSERT_TRUE(exclusive(true)) << "claimed before the signal";
    sim_result result = sim.finish(number);
    if (c.reported) {
        EXPECT_EQ(result.status, exit_no_whole_run);
        EXPECT_NE(result.out.find("verdict: no whole run\n"), std::string::npos) << result.out;
    } else {
        EXPECT_EQ(result.signal, number);
        EXPECT_EQ(result.out, "");
    }
    expect_left_as_it_was();
}

// Started through env(1) or setpriv(1): not under the emulator (see above).
#ifndef ZUVO_EMULATED
// The same on a port whose driver has a serial record (the record double,
// preloaded): the low-latency flag set for the run goes back with the rest.
TEST_P(port_signals, give_the_serial_record_back_too)
{
    const signal_case &c = GetParam();
    int number = number_of(c.signal);
    temporary_folder folder("zuvo-sim-records");
    ASSERT_FALSE(folder.path.empty());
    serial_records records(folder.path);
    const struct serial_struct found = distinctive_record(0);
    ASSERT_TRUE(records.place(path, {.start = found}));
    running_sim sim({"--port", path}, {}, preloaded(folder.path, {}));
    ASSERT_EQ(sim.slave_path, path);
    exchange("\x01"
             "A");
    EXPECT_EQ(records.now_line(path), record_line(with_flag(found)))
        << "the flag alone, for the run";
    sim_result result = sim.finish(number);
    EXPECT_EQ(result.signal, c.reported ? 0 : number);
    EXPECT_EQ(records.now_line(path), record_line(found));
    EXPECT_EQ(sets_in(records.log(path)),
              (std::vector<std::string>{"set " + record_line(with_flag(found)),
                                        "set " + record_line(found)}));
    // Given back in order: the settings, then the record, then the hold.
    EXPECT_EQ(port_before_last_set(records.log(path)), port_line(1, former.c_cflag))
        << "the port as its record was given back";
    expect_left_as_it_was();
}
#endif

INSTANTIATE_TEST_SUITE_P(endings, port_signals, ::testing::ValuesIn(signal_cases), by_row_name);

// A signal ignored by whoever started the simulator stays ignored: it plays
// on with the port claimed. The three that stop a run stop it all the same.
struct ignored_case {
    const char *name;
    int signal; // ignored at the start, then sent after the identification
    bool stops;
};

const ignored_case ignored_cases[] = {
    {"sigquit_as_for_a_shells_background_job", SIGQUIT, false},
    {"sigusr1", SIGUSR1, false},
    {"sighup_as_under_nohup_still_stops_it_with_its_report", SIGHUP, true},
};

void PrintTo(const ignored_case &c, std::ostream *out)
{
    *out << c.name;
}

class port_ignored_signals : public stand_in_port,
                             public ::testing::WithParamInterface<ignored_case>
{
};

TEST_P(port_ignored_signals, stay_ignored_but_for_the_three_that_stop_a_run)
{
    const ignored_case &c = GetParam();
    program_start how;
    how.ignored_signals = {c.signal};
    running_sim sim({"--port", path}, how);
    ASSERT_EQ(sim.slave_path, path);
    exchange("\x01");
    ASSERT_EQ(kill(sim.pid, c.signal), 0);
    if (c.stops) {
        sim_result result = sim.finish(0);
        EXPECT_EQ(result.status, exit_no_whole_run);
        EXPECT_NE(result.out.find("verdict: no whole run\n"), std::string::npos) << result.out;
    } else {
        // Still playing on the port it holds: the rest of the run is answered.
        exchange(std::string(query_count, 'A'));
        EXPECT_TRUE(exclusive(true));
        EXPECT_TRUE(flocked());
        EXPECT_EQ(whole_file(lock).value_or(""), lock_text_of(sim.pid));
        sim_result result = sim.finish(SIGTERM);
        EXPECT_EQ(result.status, exit_clean_run) << result.out;
    }
    expect_left_as_it_was();
}

INSTANTIATE_TEST_SUITE_P(started_with, port_ignored_signals, ::testing::ValuesIn(ignored_cases),
                         by_row_name);

// Started through env(1) or setpriv(1): not under the emulator (see above).
#ifndef ZUVO_EMULATED
// Right as the flag is set, before the port has its settings: SIGQUIT ends
// the simulator from its handler, SIGTERM only asks the loop to end the run.
// Either way the record goes back as it was found.
TEST_F(port_run, a_signal_right_after_the_low_latency_flag_is_set_gives_the_record_back)
{
    for (int number : {SIGQUIT, SIGTERM}) {
        SCOPED_TRACE(strsignal(number));
        temporary_folder folder("zuvo-sim-records");
        ASSERT_FALSE(folder.path.empty());
        serial_records records(folder.path);
        const struct serial_struct found = distinctive_record(1);
        ASSERT_TRUE(
            records.place(path, {.start = found, .signal = "1 after " + std::to_string(number)}));
        running_sim sim({"--port", path}, {}, preloaded(folder.path, {}));
        sim_result result = sim.finish(0);
        if (number == SIGQUIT) {
            EXPECT_EQ(result.signal, SIGQUIT);
        } else {
            EXPECT_EQ(result.status, exit_no_whole_run) << result.err;
        }
        EXPECT_EQ(records.now_line(path), record_line(found));
        EXPECT_TRUE(records.signal_sent(path)) << "the signal was never sent";
        EXPECT_EQ(sets_in(records.log(path)).size(), 2U)
            << "the flag was never set, or never given back";
        expect_left_as_it_was();
    }
}

// A second ending signal while the handler of the first gives the port back
// waits until the give-back is whole. The double sends it from inside the
// record's give-back, which comes after exclusive mode is taken to be lifted
// and before it is: a signal let in there would find nothing left to lift.
TEST_F(port_run, a_second_signal_during_the_handlers_give_back_waits_until_it_is_whole)
{
    for (int second : {SIGUSR1, SIGALRM}) {
        SCOPED_TRACE(strsignal(second));
        temporary_folder folder("zuvo-sim-records");
        ASSERT_FALSE(folder.path.empty());
        serial_records records(folder.path);
        const struct serial_struct found = distinctive_record(2);
        ASSERT_TRUE(
            records.place(path, {.start = found, .signal = "2 before " + std::to_string(second)}));
        running_sim sim({"--port", path}, {}, preloaded(folder.path, {}));
        ASSERT_EQ(sim.slave_path, path);
        exchange("\x01");
        sim_result result = sim.finish(SIGQUIT);
        // The first one's ending comes first: it is raised again, and of two
        // waiting signals the lower number is taken first.
        EXPECT_EQ(result.signal, SIGQUIT) << "ended by " << strsignal(result.signal);
        EXPECT_EQ(records.now_line(path), record_line(found));
        EXPECT_TRUE(records.signal_sent(path)) << "the second signal was never sent";
        expect_left_as_it_was();
    }
}
#endif

TEST_F(port_run, a_stale_lock_file_holds_nothing)
{
    {
        std::ofstream stale(lock);
        stale << lock_text_of(gone_process());
    }
    running_sim sim({"--port", path});
    ASSERT_EQ(sim.slave_path, path);
    EXPECT_EQ(whole_file(lock).value_or(""), lock_text_of(sim.pid));
    sim_result result = sim.finish(SIGTERM);
    EXPECT_EQ(result.status, exit_no_whole_run);
    expect_left_as_it_was();
}

TEST_F(port_run, without_a_lock_folder_it_may_write_flock_and_exclusive_mode_still_hold_it)
{
    // Read-only even for root, as the lock folder is for an ordinary user on
    // some systems.
    ASSERT_EQ(mount("zuvo-sim-test-no-locks", lock_folder, "tmpfs", MS_RDONLY, nullptr), 0);
    running_sim sim({"--port", path});
    std::string ready = sim.slave_path;
    bool held = exclusive(true) && flocked();
    sim_result result = sim.finish(SIGTERM);
    (void)umount2(lock_folder, 0);
    EXPECT_EQ(ready, path);
    EXPECT_TRUE(held);
    EXPECT_EQ(result.status, exit_no_whole_run);
    expect_left_as_it_was();
}

// A null-modem cable between two pseudo-terminals: each master's bytes go
// to the other, until stopped. The far pty's slave is held open, so that
// the station's port closing between runs never hangs it up.
class null_modem
{
  public:
    null_modem(int near, int far) : near_(near), far_(far)
    {
        if (pipe2(stop_, O_CLOEXEC) != 0)
            return;
        relay_ = std::thread([this] { carry(); });
    }
    ~null_modem()
    {
        if (relay_.joinable()) {
            (void)write(stop_[1], "s", 1);
            relay_.join();
        }
        for (int end : stop_)
            if (end >= 0)
                (void)close(end);
    }
    null_modem(const null_modem &) = delete;
    null_modem &operator=(const null_modem &) = delete;

  private:
    void carry() const
    {
        for (;;) {
            pollfd watched[3] = {{near_, POLLIN, 0}, {far_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(watched, 3, -1) < 0 && errno != EINTR)
                return;
            if (watched[2].revents != 0)
                return;
            pass_on(watched[0], far_);
            pass_on(watched[1], near_);
        }
    }
    static void pass_on(const pollfd &from, int to)
    {
        if ((from.revents & POLLIN) == 0)
            return;
        char bytes[512];
        ssize_t count = read(from.fd, bytes, sizeof bytes);
        if (count > 0)
            (void)write(to, bytes, static_cast<size_t>(count));
    }

    int near_;
    int far_;
    int stop_[2] = {-1, -1};
    std::thread relay_;
};

TEST_F(port_run, the_real_program_on_the_station_side_makes_one_whole_clean_run)
{
    if (!namespaces_missing().empty())
        SKIP_OR_FAIL_TIER("sim", namespaces_missing());
    int far = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(far, 0);
    char name[PATH_MAX];
    ASSERT_EQ(grantpt(far), 0);
    ASSERT_EQ(unlockpt(far), 0);
    ASSERT_EQ(ptsname_r(far, name, sizeof name), 0);
    int far_port = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(far_port, 0);

    running_sim sim({"--port", path});
    ASSERT_EQ(sim.slave_path, path);
    program_result station_run;
    {
        null_modem cable(station, far);
        station_run = run_with_devices({{"ttyUSB0", name}}, {ZUVO_TEST});
    }
    sim_result result = sim.finish(SIGTERM);
    (void)close(far_port);
    (void)close(far);

    EXPECT_EQ(station_run.status, 0) << station_run.err;
    EXPECT_EQ(station_run.out,
              printed::opened("/dev/ttyUSB0") + printed::replies(0, query_count - 1, [](int pass) {
                  return query_reply(sim_options{}, pass);
              }));
    EXPECT_EQ(result.status, exit_clean_run) << result.out;
    EXPECT_NE(result.out.find("\nverdict: one whole, clean run: the station works\n"),
              std::string::npos)
        << result.out;
    expect_left_as_it_was();
}

// Ports the simulator must refuse and leave exactly as it found them.
enum class bad_port {
    regular_file,
    missing,
    folder,
    flocked,
    lock_file_of_a_live_process,
    lock_file_of_a_live_process_on_a_path_never_opened,
    lock_file_that_cannot_be_read,
    dangling_link_at_the_lock_files_name_on_a_path_never_opened,
    link_at_the_lock_files_name_to_a_stale_lock,
    fifo_at_the_lock_files_name,
    exclusive_mode,
    held_by_another_simulator,
};

struct bad_port_case {
    const char *name;
    bad_port kind;
    int status;
    // DEVICE, LOCK and PID stand for the path given, the port's lock file
    // and the holder's process id.
    std::string complaint;
};

const bad_port_case bad_port_cases[] = {
    {"a_regular_file", bad_port::regular_file, exit_port_unusable, "DEVICE is not a terminal"},
    {"a_missing_path", bad_port::missing, exit_port_unusable,
     "cannot open DEVICE: No such file or directory"},
    {"a_folder", bad_port::folder, exit_port_unusable, "cannot open DEVICE: Is a directory"},
    {"a_port_another_program_flocks", bad_port::flocked, exit_port_held,
     "DEVICE is held by another program (locked with flock)"},
    {"a_port_a_live_process_holds_by_its_lock_file", bad_port::lock_file_of_a_live_process,
     exit_port_held, "DEVICE is held by another program (lock file LOCK of process PID)"},
    // The lock file is looked at first: opening a real port alone would
    // raise its modem lines in the holder's session.
    {"a_lock_file_is_looked_at_before_the_port_is_opened",
     bad_port::lock_file_of_a_live_process_on_a_path_never_opened, exit_port_held,
     "DEVICE is held by another program (lock file LOCK of process PID)"},
    // One that cannot be read may well be a live program's.
    {"a_lock_file_that_cannot_be_read_holds_the_port", bad_port::lock_file_that_cannot_be_read,
     exit_port_held, "DEVICE is held by another program (lock file LOCK)"},
    // A link is nobody's lock, wherever it leads, and is looked at without
    // being followed: a dangling one keeps the port from even being opened,
    // and one to a stale lock is neither followed nor taken for it.
    {"a_dangling_link_at_the_lock_files_name_is_looked_at_before_the_port_is_opened",
     bad_port::dangling_link_at_the_lock_files_name_on_a_path_never_opened, exit_port_held,
     "DEVICE is held by another program (lock file LOCK)"},
    {"a_link_at_the_lock_files_name_to_a_stale_lock_holds_the_port",
     bad_port::link_at_the_lock_files_name_to_a_stale_lock, exit_port_held,
     "DEVICE is held by another program (lock file LOCK)"},
    // Anyone may put anything in the lock folder: a FIFO there must neither
    // stop the simulator in its look nor be taken for a stale lock.
    {"a_fifo_at_the_lock_files_name_holds_the_port", bad_port::fifo_at_the_lock_files_name,
     exit_port_held, "DEVICE is held by another program (lock file LOCK)"},
#ifndef ZUVO_EMULATED
    // Root opens through exclusive mode; the simulator still keeps off. Not
    // under qemu-user, which does not pass the exclusive-mode query (TIOCGEXCL) on.
    {"a_port_in_exclusive_mode", bad_port::exclusive_mode, exit_port_held,
     "DEVICE is held by another program (in exclusive mode)"},
#endif
    // Its lock file is what tells: it is looked at first.
    {"a_port_another_simulator_plays_on", bad_port::held_by_another_simulator, exit_port_held,
     "DEVICE is held by another program (lock file LOCK of process PID)"},
};

void PrintTo(const bad_port_case &c, std::ostream *out)
{
    *out << c.name;
}

class bad_ports : public stand_in_port, public ::testing::WithParamInterface<bad_port_case>
{
};

std::string with(std::string text, const std::string &name, const std::string &value)
{
    size_t at = text.find(name);
    while (at != std::string::npos) {
        text.replace(at, name.size(), value);
        at = text.find(name, at + value.size());
    }
    return text;
}

TEST_P(bad_ports, are_refused_with_one_line_and_left_as_they_were)
{
    const bad_port_case &c = GetParam();
    temporary_folder scratch("zuvo-sim-port-test");
    ASSERT_FALSE(scratch.path.empty());
    std::string device = path;
    std::string row_lock = lock;
    std::string file_text = "not a port\n";
    pid_t holder_pid = getpid();
    std::string holder = lock_text_of(holder_pid);
    std::unique_ptr<running_sim> first;
    const std::string stale_target = scratch.path + "/stale-lock";
    const std::string stale_text = lock_text_of(gone_process());
    switch (c.kind) {
    case bad_port::regular_file:
        device = scratch.path + "/ttyUSB1";
        std::ofstream(device) << file_text;
        break;
    case bad_port::missing:
        device = scratch.path + "/ttyUSB1";
        break;
    case bad_port::folder:
        device = scratch.path;
        break;
    case bad_port::flocked:
        ASSERT_EQ(flock(port, LOCK_EX | LOCK_NB), 0);
        break;
    case bad_port::lock_file_of_a_live_process:
        std::ofstream(lock) << holder;
        break;
    case bad_port::lock_file_of_a_live_process_on_a_path_never_opened:
        device = scratch.path + "/ttyUSB1";
        row_lock = lock_path_in(lock_folder, device);
        std::ofstream(row_lock) << holder;
        break;
    case bad_port::lock_file_that_cannot_be_read:
        // A link, which lock files never are: it is not followed.
        ASSERT_EQ(symlink("/nowhere", lock.c_str()), 0);
        break;
    case bad_port::dangling_link_at_the_lock_files_name_on_a_path_never_opened:
        device = scratch.path + "/ttyUSB1";
        row_lock = lock_path_in(lock_folder, device);
        ASSERT_EQ(symlink("/nowhere", row_lock.c_str()), 0);
        break;
    case bad_port::link_at_the_lock_files_name_to_a_stale_lock:
        std::ofstream(stale_target) << stale_text;
        ASSERT_EQ(symlink(stale_target.c_str(), lock.c_str()), 0);
        break;
    case bad_port::fifo_at_the_lock_files_name:
        ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0);
        break;
    case bad_port::exclusive_mode:
        ASSERT_EQ(ioctl(port, TIOCEXCL), 0);
        break;
    case bad_port::held_by_another_simulator:
        first = std::make_unique<running_sim>(std::vector<std::string>{"--port", path});
        ASSERT_EQ(first->slave_path, path);
        holder_pid = first->pid;
        holder = lock_text_of(holder_pid);
        break;
    }
    struct termios before = settings_now();

    running_sim sim({"--port", device});
    EXPECT_EQ(sim.slave_path, "") << "no path line for a port not played on";
    sim_result result = sim.finish(0);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    std::string complaint = with(with(with(c.complaint, "DEVICE", device), "LOCK", row_lock), "PID",
                                 std::to_string(holder_pid));
    EXPECT_EQ(result.err, "zuvo-sim: " + complaint + "\n");

    // Left as it was: the file, the port's settings, its holders.
    EXPECT_TRUE(same_line_settings(settings_now(), before));
    switch (c.kind) {
    case bad_port::regular_file:
        EXPECT_EQ(whole_file(device).value_or(""), file_text);
        break;
    case bad_port::missing:
        EXPECT_FALSE(exists(device));
        break;
    case bad_port::folder:
        break;
    case bad_port::flocked:
        (void)flock(port, LOCK_UN);
        break;
    case bad_port::lock_file_of_a_live_process:
    case bad_port::lock_file_of_a_live_process_on_a_path_never_opened:
        EXPECT_EQ(whole_file(row_lock).value_or(""), holder);
        (void)unlink(row_lock.c_str());
        break;
    case bad_port::lock_file_that_cannot_be_read:
        EXPECT_EQ(link_target(lock), "/nowhere");
        (void)unlink(lock.c_str());
        break;
    case bad_port::dangling_link_at_the_lock_files_name_on_a_path_never_opened:
        EXPECT_EQ(link_target(row_lock), "/nowhere");
        (void)unlink(row_lock.c_str());
        break;
    case bad_port::link_at_the_lock_files_name_to_a_stale_lock:
        EXPECT_EQ(link_target(lock), stale_target) << "the link was removed or replaced";
        EXPECT_EQ(whole_file(stale_target).value_or(""), stale_text) << "the link was followed";
        (void)unlink(lock.c_str());
        break;
    case bad_port::fifo_at_the_lock_files_name: {
        struct stat found = {};
        EXPECT_TRUE(lstat(lock.c_str(), &found) == 0 && S_ISFIFO(found.st_mode))
            << "the FIFO was removed or replaced";
        (void)unlink(lock.c_str());
        break;
    }
    case bad_port::exclusive_mode:
        EXPECT_TRUE(exclusive(true));
        (void)ioctl(port, TIOCNXCL);
        break;
    case bad_port::held_by_another_simulator:
        EXPECT_EQ(whole_file(lock).value_or(""), holder) << "the first one's lock, untouched";
        EXPECT_EQ(first->finish(SIGTERM).status, exit_no_whole_run);
        break;
    }
    expect_left_as_it_was();
}

INSTANTIATE_TEST_SUITE_P(station, bad_ports, ::testing::ValuesIn(bad_port_cases), by_row_name);

// Started through env(1) or setpriv(1): not under the emulator (see above).
#ifndef ZUVO_EMULATED
// A port on a pseudo-terminal instance of the test's own, whose slaves anyone
// may open, as a lab user may open the ports of the dialout group: mounted in
// the test's private mount namespace, so the machine's /dev/pts is left alone.
class open_to_all_port
{
  public:
    open_to_all_port()
    {
        if (folder_.path.empty() || chmod(folder_.path.c_str(), 0755) != 0)
            return;
        const std::string instance = folder_.path + "/pts";
        if (mkdir(instance.c_str(), 0755) != 0 ||
            mount("zuvo-sim-test-pts", instance.c_str(), "devpts", 0,
                  "newinstance,ptmxmode=0666,mode=0666") != 0)
            return;
        mounted_ = instance;
        station = open((instance + "/ptmx").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        unsigned number = 0;
        if (station < 0 || unlockpt(station) != 0 || ioctl(station, TIOCGPTN, &number) != 0)
            return;
        path = instance + "/" + std::to_string(number);
        port = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~open_to_all_port()
    {
        for (int end : {port, station})
            if (end >= 0)
                (void)close(end);
        if (!mounted_.empty())
            (void)umount2(mounted_.c_str(), MNT_DETACH);
    }
    open_to_all_port(const open_to_all_port &) = delete;
    open_to_all_port &operator=(const open_to_all_port &) = delete;

    int station = -1;
    int port = -1; // the test's own descriptor of the slave
    std::string path;

  private:
    temporary_folder folder_{"zuvo-sim-lab-port"};
    std::string mounted_;
};

// Root opens a port in exclusive mode all the same and is refused by the
// look at the mode; anyone else is refused by the open itself (EBUSY). Both
// are a port that another program holds, status 3, never an unusable one.
TEST(lab_user, is_refused_a_port_in_exclusive_mode_as_held_by_another_program)
{
    if (!lock_folder_problem.empty())
        SKIP_OR_FAIL_TIER("sim", lock_folder_problem);
    if (geteuid() != 0)
        SKIP_OR_FAIL_TIER("sim", "only root can start zuvo-sim as another user");
    if (access(setpriv_program, X_OK) != 0)
        SKIP_OR_FAIL_TIER("sim",
                          std::string("no ") + setpriv_program + " (Debian package util-linux)");
    empty_lock_folder();
    open_to_all_port held;
    ASSERT_GE(held.port, 0) << "no pseudo-terminal instance of the test's own: "
                            << std::strerror(errno);
    ASSERT_EQ(ioctl(held.port, TIOCEXCL), 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(held.port, &before), 0);

    running_sim sim({"--port", held.path}, {}, as_lab_user());
    EXPECT_EQ(sim.slave_path, "") << "no path line for a port not played on";
    sim_result result = sim.finish(0);
#ifdef ZUVO_PROGRAM_WRITES_COUNTS
    // As nobody, a coverage build's zuvo-sim cannot write its counts into
    // the build tree, and says so on standard error after its own line.
    if (size_t counts = result.err.find("\nprofiling:"); counts != std::string::npos)
        result.err.resize(counts + 1);
#endif
    EXPECT_EQ(result.status, exit_port_held) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "zuvo-sim: " + held.path + " is held by another program (in exclusive mode)\n");

    int exclusive = 0;
    EXPECT_EQ(ioctl(held.port, TIOCGEXCL, &exclusive), 0);
    EXPECT_NE(exclusive, 0) << "the other program's exclusive mode was lifted";
    struct termios after;
    ASSERT_EQ(tcgetattr(held.port, &after), 0);
    EXPECT_TRUE(same_line_settings(after, before));
    EXPECT_FALSE(exists(lock_path_in(lock_folder, held.path)));
    (void)ioctl(held.port, TIOCNXCL);
}
#endif

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Before any thread, as a namespace must be entered.
    lock_folder_problem = enter_private_lock_folder();
    return RUN_ALL_TESTS();
}
