// One zuvo-sim process: a simulated device on a pseudo-terminal, with its
// --trace log gathered as it comes. The harness keeps a descriptor of the
// slave of its own, to put the port's former settings on it and to read the
// settings and the waiting input back after a run.
//
//   sim_device(args)              start zuvo-sim --trace ARGS, wait for its port
//   slave_path()                  the pty slave, to be bound at a device path
//   put_former_settings(t)        put t on the port, wait until the device saw
//                                 it; the settings the port then shows
//   settings_now()                the port's settings, read on the slave
//   waiting_input()               bytes left in the port's input
//   exclusive_now()               whether the port is in exclusive mode (TIOCEXCL)
//   received()                    every byte the device received since then
//   settings_seen()               every settings change it saw since then
//   wait_for(bytes, changes, s)   until that much is in the trace, or s passed
//   stop()                        SIGTERM unless it ended itself; its exit status
//   trace_catch_up                the wait for a run's last bytes and restore
//                                 to reach the trace, in seconds
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <thread>
#include <vector>

// The device logs what it sees within its poll period; this much more is
// only room for a loaded machine. The program's read bound plays no part.
inline constexpr double trace_catch_up = 3.0;

class sim_device
{
  public:
    explicit sim_device(const std::vector<std::string> &args);
    ~sim_device();
    sim_device(const sim_device &) = delete;
    sim_device &operator=(const sim_device &) = delete;

    const std::string &slave_path() const
    {
        return slave_path_;
    }
    struct termios put_former_settings(const struct termios &wanted);
    // false when the settings cannot be read (a hung-up port)
    bool settings_now(struct termios &t) const;
    int waiting_input() const;
    bool exclusive_now() const;

    std::string received() const;
    std::vector<std::string> settings_seen() const;
    void wait_for(size_t bytes, size_t changes, double seconds) const;
    int stop();

  private:
    struct trace_view {
        std::string received;
        std::vector<std::string> settings;
    };
    trace_view parse_trace() const;
    void gather_trace();

    pid_t pid_ = -1;
    int exit_status_ = -1;
    int out_ = -1;
    int err_ = -1;
    int slave_ = -1;
    std::string slave_path_;

    mutable std::mutex lock_;
    mutable std::condition_variable grown_;
    std::string trace_;
    bool trace_ended_ = false;
    size_t trace_mark_ = 0; // where the run's part of the trace begins
    std::thread reader_;
};
