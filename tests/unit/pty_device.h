// Test support: a pseudo-terminal whose master side plays the device, and a
// capture of the program's two output streams. The device is a thread in the test's
// own process, not zuvo-sim: each test scripts its replies and reads what arrived.
//
//   pty_pair                 an openpty pair with echo off, slave path known
//   former_settings()        distinctive settings a port "had before the run"
//   put_former_settings(fd)  put them on a port
//   fake_device              a thread on the master answering the wire table
//   capture_output(f)        run f with fd 1 and 2 redirected; their bytes
//   seconds_taken(f)         how long f took, by the steady clock
//   give_back_ways           the link's two ways of giving a port back: the
//                            restore, and the signal path's
//   open_watch(path)         whether anything opened path while it was
//                            watched (inotify's IN_OPEN)
//   locked_by_another(pty), exclusive_by_another(pty)
//                            another program's hold on the slave, the way a
//                            terminal program holds it: a descriptor of its
//                            own with flock(LOCK_EX), or one that set
//                            exclusive mode (TIOCEXCL); that descriptor, -1
//                            when the hold cannot be had
//
// What the program prints is the shared oracle's (tests/support/oracle.h);
// comparing settings and reading a port back, tests/support/files.h.
#pragma once

#include "tests/support/files.h"
#include "tests/support/oracle.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <termios.h>
#include <thread>

struct pty_pair {
    int master = -1;
    int slave = -1;
    std::string slave_path;

    pty_pair();
    ~pty_pair();
    pty_pair(const pty_pair &) = delete;
    pty_pair &operator=(const pty_pair &) = delete;

    // Bytes the device side has received so far, read without waiting.
    std::string drain_master() const;
    // The slave's settings, read from the master as the device would.
    struct termios settings() const;
    // Closes the master: the slave hangs up, as when the device is unplugged.
    void hang_up();
};

struct termios former_settings();
void put_former_settings(int port);

// What the device sends back. An empty reply is silence.
struct device_script {
    std::string identify_reply = "Dzu123";
    std::function<std::string(int pass)> query_reply = [](int) { return std::string("x"); };
    // After this many query replies the device is unplugged (-1: never).
    int hang_up_after = -1;
};

class fake_device
{
  public:
    fake_device(pty_pair &pty, device_script script);
    ~fake_device();
    fake_device(const fake_device &) = delete;
    fake_device &operator=(const fake_device &) = delete;

    // Bytes received so far, while it serves.
    std::string received() const;
    // Stops serving; every byte received, those still on their way included.
    std::string finish();

  private:
    void serve();

    pty_pair &pty_;
    device_script script_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::string received_;
    std::thread thread_;
};

struct captured_output {
    std::string out;
    std::string err;
};
captured_output capture_output(const std::function<void()> &run);

// Wall-clock seconds that run took.
double seconds_taken(const std::function<void()> &run);

struct give_back_way {
    const char *what;
    void (*give_back)();
};
extern const give_back_way give_back_ways[2];
// A failing row names its way, not its bytes.
void PrintTo(const give_back_way &way, std::ostream *out);

// Tells whether anything opened a path while it was watched.
class open_watch
{
  public:
    explicit open_watch(const std::string &path);
    ~open_watch();
    open_watch(const open_watch &) = delete;
    open_watch &operator=(const open_watch &) = delete;
    bool watching() const;
    bool opened() const;

  private:
    int inotify_;
    int watch_;
};

int locked_by_another(const pty_pair &pty);
int exclusive_by_another(const pty_pair &pty);
