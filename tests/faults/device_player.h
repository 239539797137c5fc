// The case's devices, played on pty masters while the program runs. Not zuvo-sim: a case
// times every byte its own way, and the player looks at the program's open descriptors.
//
//   case_ports(c)              make the ptys and files a case needs, put each
//                              port's former settings on it
//   case_ports::devices()      what with-devices binds at the four names
//   play_devices(ports, c, pid, program, stop)
//                              answer what the program sends until stop is set,
//                              and trace it all
//   case_ports::look_after()   the ports' settings, the files and how often
//                              each was opened, once the program has ended
//
// The harness keeps a slave descriptor of every pty: without one the master
// would see a hang-up whenever the program closes its port, and with one the
// device can tell when everything it sent has been read.
#pragma once

#include "tests/faults/device_trace.h"
#include "tests/faults/fault_case.h"
#include "tests/support/program_run.h"

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

struct case_port {
    int master = -1;
    int slave = -1;
    std::string slave_path;
    dev_t slave_device = 0;
    struct termios former; // as the pty shows them once put on
    std::string file_path;
    int watch = -1; // inotify watch on the slave or the file
};

struct after_run {
    std::array<std::optional<struct termios>, candidate_paths.size()> settings; // none: hung up
    std::array<std::string, candidate_paths.size()> file_content;
    std::array<int, candidate_paths.size()> opens{};
    std::array<bool, candidate_paths.size()> modified{};
};

class case_ports
{
  public:
    explicit case_ports(const fault_case &c); // throws std::runtime_error
    ~case_ports();
    case_ports(const case_ports &) = delete;
    case_ports &operator=(const case_ports &) = delete;

    std::vector<device_at> devices() const;
    after_run look_after() const;

    std::array<case_port, candidate_paths.size()> ports;

  private:
    std::string folder_;
    int watcher_ = -1;
};

device_trace play_devices(case_ports &ports, const fault_case &c, pid_t pid,
                          const std::string &program, const std::atomic<bool> &stop);
