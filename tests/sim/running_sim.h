// Test support: the real zuvo-sim in a child process, and its slave opened
// the way the program opens a port.
//
//   running_sim sim(args, how, behind)
//                                 start it (how: as start_program takes it;
//                                 behind: the command it is started by, as
//                                 setpriv or env), wait for the path line;
//                                 killed at the end of the test if still running
//   sim.finish(signal)            send signal (0: none), wait for the exit,
//                                 collect both streams and the status
//   open_set_up(path)             open the slave, working settings, flushed
//   read_for(port, count, ms)     bytes that come within ms, at most count
#pragma once

#include "tests/support/program_run.h"

#include <string>
#include <sys/types.h>
#include <vector>

struct sim_result {
    int status = -1; // exit status, -1 when it did not exit within the limit
    int signal = 0;  // the signal that ended it, if one did
    std::string out; // after the path line
    std::string err;
};

class running_sim
{
  public:
    explicit running_sim(const std::vector<std::string> &args, const program_start &how = {},
                         const std::vector<std::string> &behind = {});
    ~running_sim();
    running_sim(const running_sim &) = delete;
    running_sim &operator=(const running_sim &) = delete;

    sim_result finish(int signal, double limit_seconds = 2);

    pid_t pid = -1;
    std::string slave_path; // empty when no path line came

  private:
    running_program program_;
};

int open_set_up(const std::string &path);
std::string read_for(int port, size_t count, int ms);
