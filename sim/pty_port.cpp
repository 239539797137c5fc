#include "sim/pty_port.h"

#include "sim/line_settings.h"
#include "sim/problem.h"
#include "sim/trace.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

std::string open_port(sim_port &port)
{
    port.fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port.fd < 0)
        return failure("cannot open a pseudo-terminal");
    char name[PATH_MAX];
    if (grantpt(port.fd) != 0 || ptsname_r(port.fd, name, sizeof name) != 0)
        return failure("cannot unlock the pseudo-terminal");
    // Watched from before anyone can open the slave. Without the watch a
    // stale exclusive mode is looked for without being woken, at every
    // look_gap while the mode is set.
    (void)watch_slave_closes(port.pty.closes, name);
    if (unlockpt(port.fd) != 0)
        return failure("cannot unlock the pseudo-terminal");
    port.path = name;
    port.pty.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port.pty.slave < 0)
        return failure("cannot open the pseudo-terminal's slave");
    // Never blocked by a program that stops reading: the loop must keep
    // watching the port whatever happens.
    if (fcntl(port.fd, F_SETFL, fcntl(port.fd, F_GETFL) | O_NONBLOCK) != 0)
        return failure("cannot make the master non-blocking");

    // A fresh pty echoes, which would hand the device's own answers back to
    // it as requests. Everything else is left for the program to set.
    if (tcgetattr(port.pty.slave, &port.settings) != 0)
        return failure("cannot read the line settings");
    port.settings.c_lflag &= ~(ECHO | ECHONL);
    if (tcsetattr(port.pty.slave, TCSANOW, &port.settings) != 0)
        return failure("cannot turn echo off");
    (void)tcgetattr(port.fd, &port.settings);
    return "";
}

std::string start_settings(sim_port &port, const sim_options &options)
{
    // Settings unlike the program's working ones show, in the trace, that
    // the program puts its own on and gives the former ones back.
    if (options.start_baud == 0 && !options.start_echo)
        return "";
    struct termios t = port.settings;
    speed_t speed;
    if (options.start_baud != 0 &&
        (!speed_of(options.start_baud, speed) || cfsetspeed(&t, speed) != 0))
        return "cannot set the start speed";
    if (options.start_echo)
        t.c_lflag |= ECHO;
    if (tcsetattr(port.pty.slave, TCSANOW, &t) != 0)
        return failure("cannot set the start settings");
    (void)tcgetattr(port.fd, &port.settings);
    return "";
}

std::string put_stale(sim_port &port, const std::string &bytes)
{
    if (bytes.empty())
        return "";
    ssize_t sent = write(port.fd, bytes.data(), bytes.size());
    if (sent != static_cast<ssize_t>(bytes.size()))
        return failure("cannot put the stale bytes into the port");
    trace_sent(bytes);
    // The pty hands written bytes to the slave's input in the background; a
    // poll on the slave waits for that, so they are in before the path is
    // printed. Its result does not matter.
    pollfd slave{port.pty.slave, POLLIN, 0};
    (void)poll(&slave, 1, 0);
    return "";
}

void close_port(sim_port &port)
{
    if (port.fd >= 0)
        (void)close(port.fd);
    if (port.pty.slave >= 0)
        (void)close(port.pty.slave);
    stop_watching(port.pty.closes);
    port.fd = -1;
    port.pty.slave = -1;
}
