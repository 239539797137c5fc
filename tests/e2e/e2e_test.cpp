// The real zuvo-test against simulated devices at the four device paths.
// Each row of the table is one whole run in a private mount namespace whose
// /dev holds only the row's devices and null; it checks the exact bytes of both
// streams, the exit status, every byte each device received, the settings
// each port had during the run and after it (its settings, its exclusive
// mode, its lock file), and the run's duration. Some
// rows start the program as people do (a stream closed, both streams into one
// file, a signal ignored, a full disk, no /dev/null) or act on it mid-run (a
// signal, the reader of its output gone, another program on its port) and
// check the same.
//
// With --valgrind the same rows run the program under valgrind's memcheck.
#include "device/protocol.h"
#include "sim/trace.h"
#include "tests/e2e/e2e_rows.h"
#include "tests/support/ci.h"
#include "tests/support/files.h"
#include "tests/support/lock_files.h"
#include "tests/support/oracle.h"
#include "tests/support/plain_sim.h"
#include "tests/support/program_run.h"
#include "tests/support/row_name.h"
#include "tests/support/serial_records.h"
#include "tests/support/sim_device.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/through_emulator.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef ZUVO_TEST_PROGRAM
#error "ZUVO_TEST_PROGRAM must name the built zuvo-test"
#endif
#ifndef ZUVO_VALGRIND
#error "ZUVO_VALGRIND must name valgrind, or be empty"
#endif

namespace
{

// ---- the harness ----

class zuvo_run : public ::testing::TestWithParam<e2e_case>
{
  protected:
    void SetUp() override
    {
        std::string cannot = namespaces_missing();
        if (cannot.empty() && under_valgrind && std::string(ZUVO_VALGRIND).empty())
            cannot = "valgrind was not found when the build was configured";
        if (!cannot.empty())
            SKIP_OR_FAIL_TIER("e2e", cannot);
        ASSERT_FALSE(folder_.path.empty());
        scratch_ = folder_.path;
    }

    temporary_folder folder_{"zuvo-e2e"};
    std::string scratch_;
};

// The lock file other serial programs look for, for the port at a candidate
// path, in the folder the run's namespace has as /run/lock.
std::string lock_path_for(const std::string &lock_folder, int candidate)
{
    return lock_folder + "/" + lock_name_of(path_of(candidate));
}

// Another program's hold on a port, as the row says.
class port_holder
{
  public:
    port_holder(const std::string &path, held_by how, std::string lock_path)
        : how_(how), lock_path_(std::move(lock_path))
    {
        if (how == held_by::none)
            return;
        if (how == held_by::lock_file) {
            std::ofstream(lock_path_, std::ios::binary) << lock_text_of(getpid());
            return;
        }
        if (how == held_by::fifo_at_lock_name) {
            if (mkfifo(lock_path_.c_str(), 0666) != 0)
                throw std::runtime_error("mkfifo " + lock_path_ + ": " + std::strerror(errno));
            return;
        }
        if (how == held_by::link_to_stale_lock || how == held_by::dangling_link) {
            // Beside the lock folder, where the run's namespace sees it too.
            const std::filesystem::path lock(lock_path_);
            target_ = (lock.parent_path().parent_path() / lock.filename()).string() + ".target";
            if (how == held_by::link_to_stale_lock)
                std::ofstream(target_, std::ios::binary) << lock_text_of(gone_process());
            if (symlink(target_.c_str(), lock_path_.c_str()) != 0)
                throw std::runtime_error("symlink " + lock_path_ + ": " + std::strerror(errno));
            return;
        }
        port_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (port_ < 0)
            throw std::runtime_error("open " + path + ": " + std::strerror(errno));
        bool held = how == held_by::locked ? flock(port_, LOCK_EX | LOCK_NB) == 0
                                           : ioctl(port_, TIOCEXCL) == 0;
        if (!held)
            throw std::runtime_error("cannot hold " + path + ": " + std::strerror(errno));
    }
    ~port_holder()
    {
        if (port_ < 0)
            return;
        if (how_ == held_by::exclusive)
            (void)ioctl(port_, TIOCNXCL);
        close(port_);
    }
    port_holder(const port_holder &) = delete;
    port_holder &operator=(const port_holder &) = delete;

    // Whether the port is still held as it was: the program's refusal must
    // not have lifted the exclusive mode, nor taken the lock over.
    bool still_held(const std::string &path) const
    {
        if (how_ == held_by::lock_file)
            return whole_file(lock_path_) == lock_text_of(getpid());
        if (how_ == held_by::fifo_at_lock_name) {
            struct stat found = {};
            return lstat(lock_path_.c_str(), &found) == 0 && S_ISFIFO(found.st_mode);
        }
        // Neither followed nor replaced: the link as it was, and what it
        // leads to as it was.
        if (how_ == held_by::link_to_stale_lock)
            return link_target(lock_path_) == target_ &&
                   whole_file(target_).value_or("").size() == lock_text_of(0).size() &&
                   whole_file(target_) != lock_text_of(getpid());
        if (how_ == held_by::dangling_link)
            return link_target(lock_path_) == target_ && !exists(target_);
        if (how_ == held_by::exclusive) {
            int exclusive = 0;
            return ioctl(port_, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
        }
        int other = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        bool refused = flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(other);
        return refused;
    }

    bool holds_by_lock_file() const
    {
        return how_ == held_by::lock_file || how_ == held_by::fifo_at_lock_name ||
               how_ == held_by::link_to_stale_lock || how_ == held_by::dangling_link;
    }

  private:
    held_by how_;
    std::string lock_path_;
    std::string target_; // where a link at the lock's name leads
    int port_ = -1;
};

// Everything a row's run meets: the devices at the paths and what they had
// before, the regular file, the other programs' holds, the lock folder.
struct placed_devices {
    std::array<std::unique_ptr<sim_device>, candidate_count> sims;
    std::array<struct termios, candidate_count> former{};
    std::vector<device_at> at_paths;
    std::string file_path;
    struct stat file_before = {};
    std::array<std::unique_ptr<port_holder>, candidate_count> holders;
    std::string lock_folder;
    // The record double's folder, where a row gives a port a serial record;
    // empty when none does, and the run goes without the double.
    std::string records_folder;
};

void place_devices(const e2e_case &row, const std::string &scratch, placed_devices &placed)
{
    placed.file_path = scratch + "/left-over";
    placed.lock_folder = scratch + "/locks";
    ASSERT_EQ(mkdir(placed.lock_folder.c_str(), 0755), 0) << std::strerror(errno);
    for (int i = 0; i < candidate_count; ++i) {
        const port_plan &port = row.ports[static_cast<size_t>(i)];
        std::string name = path_of(i).substr(std::strlen("/dev/"));
        if (port.what == at_path::device) {
            auto &sim = placed.sims[static_cast<size_t>(i)];
            sim = std::make_unique<sim_device>(port.sim_args);
            placed.former[static_cast<size_t>(i)] = sim->put_former_settings(former_settings_of(i));
            placed.at_paths.push_back({name, sim->slave_path()});
            placed.holders[static_cast<size_t>(i)] = std::make_unique<port_holder>(
                sim->slave_path(), port.held, lock_path_for(placed.lock_folder, i));
            if (port.stale_lock)
                std::ofstream(lock_path_for(placed.lock_folder, i), std::ios::binary)
                    << lock_text_of(gone_process());
            if (port.record) {
                if (placed.records_folder.empty()) {
                    placed.records_folder = scratch + "/records";
                    ASSERT_EQ(mkdir(placed.records_folder.c_str(), 0755), 0)
                        << std::strerror(errno);
                }
                ASSERT_TRUE(
                    serial_records(placed.records_folder).place(sim->slave_path(), *port.record))
                    << std::strerror(errno);
            }
        } else if (port.what == at_path::file) {
            std::ofstream(placed.file_path, std::ios::binary) << left_over_bytes;
            ASSERT_EQ(stat(placed.file_path.c_str(), &placed.file_before), 0);
            placed.at_paths.push_back({name, placed.file_path});
        } else if (port.what == at_path::pty_master) {
            placed.at_paths.push_back({name, pty_master_source});
        }
    }
}

// The command that starts the program for a row: under valgrind with its
// log at log, with the serial-record double preloaded where a folder of
// records is given, and behind a shell that takes /dev/null away where the
// row asks.
std::vector<std::string> command_of(const e2e_case &row, const std::string &log,
                                    const std::string &records_folder = "")
{
    std::vector<std::string> command;
    if (under_valgrind)
        command.insert(command.end(), {ZUVO_VALGRIND, "--error-exitcode=99", "--leak-check=full",
                                       "--vgdb=no", "--log-file=" + log});
    command.push_back(ZUVO_TEST_PROGRAM);
    command.insert(command.end(), row.args.begin(), row.args.end());
    if (!records_folder.empty())
        command = preloaded(records_folder, command);
    if (!row.without_null)
        return command;
    // Inside the namespace, before the program starts: its /dev/null goes.
    // The shell comes first, so the program behind it gets its emulator
    // (a cross build's) here.
    std::vector<std::string> shell = {"/bin/sh", "-c",
                                      "umount /dev/null && rm /dev/null && exec \"$@\"", "sh"};
    std::vector<std::string> program = through_emulator(command);
    shell.insert(shell.end(), program.begin(), program.end());
    return shell;
}

double late_by()
{
    return under_valgrind ? late_under_valgrind : late;
}

void check_valgrind_log(const std::string &path)
{
    if (!under_valgrind)
        return;
    std::string log = whole_file(path).value_or("");
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors from 0 contexts"), std::string::npos) << log;
}

// What the test saw and did while the program ran.
struct acted {
    std::string out_before; // what standard output held when the test acted
    double signalled = 0;
    std::string interposed_settings;         // act::put_vmin_one: as the device saw them
    std::optional<program_result> other;     // act::start_another_run(_elsewhere)
    std::string other_received;              // act::start_another_run_elsewhere: what
    std::vector<std::string> other_settings; // its own device received and saw
};

// The second run of act::start_another_run_elsewhere: a device of its own at
// the same name, and nothing shared with the first but the lock folder.
program_result run_elsewhere(const e2e_case &row, const placed_devices &placed,
                             const std::string &valgrind_log, acted &seen)
{
    sim_device own({});
    (void)own.put_former_settings(former_settings_of(row.during.candidate));
    program_start how;
    how.lock_folder = placed.lock_folder;
    running_program other = start_with_devices(
        {{path_of(row.during.candidate).substr(std::strlen("/dev/")), own.slave_path()}},
        command_of(row, valgrind_log), how);
    program_result result = finish_program(other, late_by() + 30);
    own.wait_for(0, 0, 0.5);
    seen.other_received = own.received();
    seen.other_settings = own.settings_seen();
    EXPECT_FALSE(own.exclusive_now()) << "the second run's own device";
    EXPECT_EQ(own.stop(), 0) << "the second run's own zuvo-sim";
    return result;
}

void act_during_run(const e2e_case &row, const placed_devices &placed, running_program &program,
                    const std::function<program_result()> &run_another,
                    const std::function<program_result()> &run_another_elsewhere, acted &seen)
{
    const during_run &during = row.during;
    switch (during.what) {
    case during_run::act::nothing:
        return;
    case during_run::act::read_first_line: {
        std::string line = read_line(program.out, 30);
        ASSERT_FALSE(line.empty()) << "no first line on standard output";
        seen.out_before = line + "\n";
        // Only now may the next candidate be opened: it has seen nothing yet.
        const sim_device &next = *placed.sims.at(static_cast<size_t>(during.candidate));
        EXPECT_EQ(next.received(), "") << "the first line came only after the time-out";
        EXPECT_TRUE(next.settings_seen().empty()) << "the first line came only after the time-out";
        return;
    }
    case during_run::act::signal_once_claimed: {
        // The lock file comes before the first line, and after it, on a port
        // with a serial record, the low-latency flag; a run that never makes
        // a lock is signalled all the same.
        const std::string lock = lock_path_for(placed.lock_folder, during.candidate);
        double deadline = steady_seconds() + 10;
        while (access(lock.c_str(), F_OK) != 0 && steady_seconds() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(whole_file(lock), lock_text_of(program.pid)) << "no lock file while claimed";
        if (row.ports.at(static_cast<size_t>(during.candidate)).record) {
            const serial_records records(placed.records_folder);
            const std::string port =
                placed.sims.at(static_cast<size_t>(during.candidate))->slave_path();
            while (sets_in(records.log(port)).empty() && steady_seconds() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        seen.signalled = steady_seconds();
        ASSERT_EQ(kill(program.pid, during.signal), 0);
        // Ended before its output is read: room in the pipe would let the
        // waiting line out ahead of the signal.
        siginfo_t ended = {};
        (void)waitid(P_PID, static_cast<id_t>(program.pid), &ended, WEXITED | WNOWAIT);
        return;
    }
    default:
        break;
    }
    const sim_device &sim = *placed.sims.at(static_cast<size_t>(during.candidate));
    sim.wait_for(during.received, 1, 30);
    EXPECT_EQ(sim.received().size(), during.received) << "the run never got that far";
    switch (during.what) {
    case during_run::act::send_signal:
        seen.signalled = steady_seconds();
        ASSERT_EQ(kill(program.pid, during.signal), 0);
        return;
    case during_run::act::put_vmin_one: {
        // A descriptor of its own: the program's settings are not touched
        // through the program's descriptor.
        int other = open(sim.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(other, 0) << std::strerror(errno);
        struct termios t;
        ASSERT_EQ(tcgetattr(other, &t), 0);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        ASSERT_EQ(tcsetattr(other, TCSANOW, &t), 0);
        ASSERT_EQ(tcgetattr(other, &t), 0);
        close(other);
        seen.interposed_settings = settings_fields(t);
        return;
    }
    case during_run::act::start_another_run:
        seen.other = run_another();
        return;
    case during_run::act::start_another_run_elsewhere:
        seen.other = run_another_elsewhere();
        return;
    case during_run::act::lock_names_the_run:
        // The run holds the port under the one name every serial program uses.
        EXPECT_EQ(whole_file(lock_path_for(placed.lock_folder, during.candidate)),
                  lock_text_of(program.pid))
            << "the port in use has no lock file naming the run";
        return;
    case during_run::act::replace_lock: {
        // Made whole under a name of its own and renamed into place, so the
        // run never finds the lock missing or half written.
        const std::string lock = lock_path_for(placed.lock_folder, during.candidate);
        const std::string made = placed.lock_folder + "/" + temporary_lock_name_of("another");
        EXPECT_EQ(whole_file(lock), lock_text_of(program.pid)) << "no lock file of the run's";
        std::ofstream(made, std::ios::binary) << lock_text_of(getpid());
        ASSERT_EQ(rename(made.c_str(), lock.c_str()), 0) << std::strerror(errno);
        return;
    }
    case during_run::act::stop_reading_output:
        seen.out_before = waiting_bytes(program.out);
        close(program.out);
        program.out = -1;
        return;
    case during_run::act::nothing:
    case during_run::act::read_first_line:
    case during_run::act::signal_once_claimed:
        return;
    }
}

// The settings each device must have seen, the one put on by another
// descriptor mid-run among them.
std::array<std::vector<std::string>, candidate_count>
settings_wanted_of(const e2e_case &row, const placed_devices &placed, const acted &seen)
{
    std::array<std::vector<std::string>, candidate_count> settings_wanted;
    for (int i = 0; i < candidate_count; ++i) {
        const port_plan &port = row.ports[static_cast<size_t>(i)];
        auto &wanted = settings_wanted[static_cast<size_t>(i)];
        wanted = expected_settings(port, settings_fields(placed.former[static_cast<size_t>(i)]));
        if (!seen.interposed_settings.empty() && i == row.during.candidate && !wanted.empty())
            wanted.insert(wanted.begin() + 1, seen.interposed_settings);
    }
    return settings_wanted;
}

// Whatever ended the run, each port is as the row says: the bytes it
// received, the settings it saw and has now, no exclusive mode left.
void check_port(const e2e_case &row, int i, placed_devices &placed,
                const std::vector<std::string> &settings_wanted)
{
    SCOPED_TRACE(path_of(i));
    const port_plan &port = row.ports[static_cast<size_t>(i)];
    if (port.what == at_path::file) {
        struct stat file_after = {};
        EXPECT_EQ(whole_file(placed.file_path).value_or(""), left_over_bytes);
        ASSERT_EQ(stat(placed.file_path.c_str(), &file_after), 0);
        EXPECT_EQ(file_after.st_mtim.tv_sec, placed.file_before.st_mtim.tv_sec);
        EXPECT_EQ(file_after.st_mtim.tv_nsec, placed.file_before.st_mtim.tv_nsec);
    }
    if (port.what != at_path::device)
        return;
    sim_device &sim = *placed.sims[static_cast<size_t>(i)];
    const struct termios &had = placed.former[static_cast<size_t>(i)];
    // What came is the plan in order; only a flushable tail may be missing.
    std::string received = sim.received();
    size_t least = port.received.size() - port.flushable;
    EXPECT_GE(received.size(), least);
    EXPECT_EQ(received, port.received.substr(0, std::max(received.size(), least)));
    EXPECT_EQ(sim.settings_seen(), settings_wanted);
    if (port.record) {
        // As the driver's record outlives the run: back as it was, whatever
        // ended it, after exactly the changes the row names.
        serial_records records(placed.records_folder);
        EXPECT_EQ(records.now_line(sim.slave_path()), record_line(port.record->start))
            << "the port's serial record after the run";
        if (!port.record->signal.empty()) {
            EXPECT_TRUE(records.signal_sent(sim.slave_path()))
                << "the double never sent its signal (" << port.record->signal << ")";
        }
        if (port.record_sets) {
            EXPECT_EQ(sets_in(records.log(sim.slave_path())), *port.record_sets)
                << "the serial record's changes (TIOCSSERIAL), in order";
        }
        // Given back in order: the settings first, then the record, then the
        // hold, so the record meets the former settings on a port still held.
        if (port.record_sets && port.record_sets->size() >= 2) {
            EXPECT_EQ(port_before_last_set(records.log(sim.slave_path())),
                      port_line(1, placed.former[static_cast<size_t>(i)].c_cflag))
                << "the port as its record was given back";
        }
    }
    const port_holder &holder = *placed.holders[static_cast<size_t>(i)];
    if (port.held != held_by::none) {
        EXPECT_TRUE(holder.still_held(sim.slave_path())) << "the other program's hold on its port";
    }
    if (port.held != held_by::exclusive) {
        EXPECT_FALSE(sim.exclusive_now()) << "the port is left in exclusive mode";
    }
    // A hung-up port has no settings to read and no input left.
    if (port.fate != port_fate::unplugged) {
        struct termios now;
        ASSERT_TRUE(sim.settings_now(now));
        EXPECT_EQ(termios_text(now), termios_text(had)) << "the port's former settings";
        EXPECT_EQ(sim.waiting_input(), 0) << "bytes left in the port's input";
    }
    EXPECT_EQ(sim.stop(), 0) << "zuvo-sim's exit status";
}

// The entries of a folder, as paths, in order.
std::vector<std::string> entries_under(const std::string &folder)
{
    std::vector<std::string> entries;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        entries.push_back(entry.path().string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Only the other programs' locks are left: the run's own lock is gone,
// whatever ended it, and so is the stale one it found.
void check_lock_folder(const e2e_case &row, const placed_devices &placed)
{
    std::vector<std::string> wanted;
    for (int i = 0; i < candidate_count; ++i) {
        const auto &holder = placed.holders[static_cast<size_t>(i)];
        if (holder && holder->holds_by_lock_file())
            wanted.push_back(lock_path_for(placed.lock_folder, i));
    }
    if (row.during.what == during_run::act::replace_lock) {
        const std::string lock = lock_path_for(placed.lock_folder, row.during.candidate);
        EXPECT_EQ(whole_file(lock), lock_text_of(getpid())) << "the other program's lock file";
        wanted.push_back(lock);
    }
    std::sort(wanted.begin(), wanted.end());
    std::vector<std::string> left = entries_under(placed.lock_folder);
    EXPECT_EQ(left, wanted) << "lock files left behind";
}

TEST_P(zuvo_run, exact)
{
    const e2e_case &row = GetParam();
    placed_devices placed;
    ASSERT_NO_FATAL_FAILURE(place_devices(row, scratch_, placed));

    // The run, and what the test does while it lasts.
    const std::string valgrind_log = scratch_ + "/valgrind.log";
    const std::string other_valgrind_log = scratch_ + "/valgrind-other.log";
    const std::string run_log = scratch_ + "/run.log";
    program_start how = start_of(row, run_log);
    how.lock_folder = placed.lock_folder;
    program_start plain_start;
    plain_start.lock_folder = placed.lock_folder;
    auto run_another = [&] {
        running_program other =
            start_with_devices(placed.at_paths, command_of(row, other_valgrind_log), plain_start);
        return finish_program(other, late_by() + 30);
    };
    acted seen;
    auto run_another_elsewhere = [&] {
        return run_elsewhere(row, placed, other_valgrind_log, seen);
    };
    running_program program = start_with_devices(
        placed.at_paths, command_of(row, valgrind_log, placed.records_folder), how);
    act_during_run(row, placed, program, run_another, run_another_elsewhere, seen);
    program_result run = finish_program(program, row.waits + late_by() + 30);
    run.out = seen.out_before + run.out;
    if (row.start == streams::one_file || row.start == streams::output_file)
        run.out = whole_file(run_log).value_or("");
    std::optional<program_result> again;
    if (!row.again_out.empty()) {
        running_program next =
            start_with_devices(placed.at_paths, command_of(row, other_valgrind_log), plain_start);
        again = finish_program(next, late_by() + 30);
    }

    // The devices log the last bytes and the restore within their poll period.
    const auto settings_wanted = settings_wanted_of(row, placed, seen);
    for (int i = 0; i < candidate_count; ++i) {
        const port_plan &port = row.ports[static_cast<size_t>(i)];
        if (port.what == at_path::device)
            placed.sims[static_cast<size_t>(i)]->wait_for(
                port.received.size() - port.flushable,
                settings_wanted[static_cast<size_t>(i)].size(), trace_catch_up);
    }

    // The checks: the run itself, then the second run, then every port.
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.signal, row.ended_by);
    EXPECT_EQ(run.status, row.ended_by != 0 ? -1 : row.status);
    if (seen.signalled != 0 && row.ended_by != 0) {
        // Well before the read's own time-out would have ended the wait.
        double after_signal = program.started + run.seconds - seen.signalled;
        EXPECT_LE(after_signal, under_valgrind ? 2.0 : 1.0) << "seconds from the signal to the end";
    }
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, row.err);
    EXPECT_GE(run.seconds, row.waits - early);
    EXPECT_LE(run.seconds, row.waits + late_by());
    check_valgrind_log(valgrind_log);

    if (seen.other.has_value() || again.has_value()) {
        SCOPED_TRACE("the second zuvo-test");
        const program_result &second = seen.other.has_value() ? *seen.other : *again;
        EXPECT_FALSE(second.timed_out);
        EXPECT_EQ(second.signal, 0);
        EXPECT_EQ(second.status, again.has_value() ? 0 : 1);
        EXPECT_EQ(second.out, again.has_value() ? row.again_out : "");
        EXPECT_EQ(second.err, again.has_value() ? row.again_err : row.other_err);
        check_valgrind_log(other_valgrind_log);
    }
    if (row.during.what == during_run::act::start_another_run_elsewhere) {
        EXPECT_EQ(seen.other_received, "") << "the second run wrote to a port the lock holds";
        EXPECT_TRUE(seen.other_settings.empty()) << "the second run set up a port the lock holds";
    }

    for (int i = 0; i < candidate_count; ++i)
        check_port(row, i, placed, settings_wanted[static_cast<size_t>(i)]);
    check_lock_folder(row, placed);
}

// Under valgrind, and in a coverage build, the rows with a file size limit
// are left out: the limit binds every file the process writes, valgrind's log
// and gcov's counts too, and cut short they cannot say what they should. The
// normal and sanitizer builds run them.
#ifdef ZUVO_PROGRAM_WRITES_COUNTS
constexpr bool program_writes_counts = true;
#else
constexpr bool program_writes_counts = false;
#endif

// Under qemu-user (the cross builds' emulator) three kinds of rows are left
// out: it does not pass a terminal's exclusive-mode query (TIOCGEXCL) on, so a
// port held that way looks free; it prints a line of its own on standard error
// when the program ends by SIGABRT; and it has no host signal for the last
// real-time ones, so this test, emulated too, cannot send SIGRTMAX (EINVAL).
// The rows with a serial record are left out there too: the double is
// preloaded through env(1), a program of this machine, which cannot start
// the emulated one. This machine's own build runs them.
#ifdef ZUVO_EMULATED
constexpr bool emulated = true;
#else
constexpr bool emulated = false;
#endif

// In a sanitizer build the sanitizer's own handler of the fault signals
// (SIGSEGV, SIGBUS, SIGFPE) runs after the program's has given the port back,
// as the program means it to: it reports the fault and ends the process with
// a status of its own. The other builds run those rows.
#ifdef ZUVO_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

bool emulator_cannot_judge(const e2e_case &row)
{
    return row.ended_by == SIGABRT || row.ended_by == SIGRTMAX ||
           std::any_of(row.ports.begin(), row.ports.end(), [](const port_plan &port) {
               return port.held == held_by::exclusive || port.record.has_value();
           });
}

std::vector<e2e_case> rows_for_this_run()
{
    std::vector<e2e_case> rows = table();
    if (under_valgrind || program_writes_counts)
        std::erase_if(rows, [](const e2e_case &row) { return row.file_size_limit >= 0; });
    // Valgrind keeps the last real-time signal for itself: the program under
    // it can set no handler for it, and one sent from outside never reaches it.
    // A SIGSTKFLT sent from outside never reaches it there either: the run
    // goes on to its end.
    if (under_valgrind)
        std::erase_if(rows, [](const e2e_case &row) {
            return row.ended_by == SIGRTMAX || row.ended_by == SIGSTKFLT;
        });
    if (emulated)
        std::erase_if(rows, emulator_cannot_judge);
    if (sanitized)
        std::erase_if(rows, [](const e2e_case &row) {
            return row.ended_by == SIGSEGV || row.ended_by == SIGBUS || row.ended_by == SIGFPE;
        });
    return rows;
}

INSTANTIATE_TEST_SUITE_P(row, zuvo_run, ::testing::ValuesIn(rows_for_this_run()), by_row_name);

// No run may leave a device name behind in the host's /dev.
class host_dev_watch : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        before_ = host_device_names();
        std::sort(before_.begin(), before_.end());
    }

    void TearDown() override
    {
        std::vector<std::string> after = host_device_names();
        std::sort(after.begin(), after.end());
        std::vector<std::string> new_names;
        std::set_difference(after.begin(), after.end(), before_.begin(), before_.end(),
                            std::back_inserter(new_names));
        EXPECT_TRUE(new_names.empty())
            << "new in the host's /dev: " << ::testing::PrintToString(new_names);
    }

  private:
    std::vector<std::string> before_;
};

} // namespace

int main(int argc, char **argv)
{
    // Looked at first: the table's expected lines depend on it, and gtest
    // builds the table while it reads its own flags.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--valgrind")
            under_valgrind = true;
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--valgrind") {
            std::fprintf(stderr, "zuvo_e2e_tests: unknown argument '%s'\n", argv[i]);
            return 2;
        }
    }
    ::testing::AddGlobalTestEnvironment(new host_dev_watch);
    return RUN_ALL_TESTS();
}
