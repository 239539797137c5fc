// The port: its settings, the bounded read and the hold given back, one function per
// operation. All termios handling of the program lives here.
#include "serial/link.h"

#include "serial/hold/port_hold.h"
#include "serial/line_frame.h"
#include "serial/report.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

// fd starts at 0, not -1: nothing reads it before the first open, which
// writes it, and the test run writes it once more with discovery's result.
int fd = 0;
struct termios oldtio;
struct termios newtio;

namespace
{

// The port that oldtio was read from; -1 when the last set-up could not read
// one. Only a record read from a port is ever put back on it: a zeroed record
// would drop the modem lines, another port's would be a stranger's settings.
int oldtio_port = -1;

// The port whose settings oldtio holds, for a signal handler, from the
// moment they are read until they are applied again; a lock-free atomic, set
// only once the record is whole.
std::atomic<int> set_up_port{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// The time from now to deadline, as ppoll takes it; zero once it has passed.
timespec time_left(std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    auto left = std::max(deadline - steady_clock::now(), steady_clock::duration::zero());
    auto whole_seconds = duration_cast<seconds>(left);
    return {.tv_sec = static_cast<time_t>(whole_seconds.count()),
            .tv_nsec = static_cast<long>(duration_cast<nanoseconds>(left - whole_seconds).count())};
}

} // namespace

void setup_port()
{
    // A port that refuses its settings is still tried: the exchange that
    // follows is what tells whether the device is there. Only a record really
    // read from this port may ever be put back on it.
    set_up_port = -1;
    oldtio_port = -1;
    if (tcgetattr(fd, &oldtio) == 0) {
        oldtio_port = fd;
        set_up_port = fd;
    }

    // Built from nothing, so nothing of the port's former life (speed, echo,
    // canonical mode, control characters) leaks into the working settings.
    std::memset(&newtio, 0, sizeof newtio);
    newtio.c_cflag = line_speed | line_frame | CLOCAL | CREAD;
    newtio.c_iflag = INPCK;
    newtio.c_oflag = 0;
    newtio.c_lflag = 0;
    newtio.c_cc[VTIME] = read_timeout_tenths;
    newtio.c_cc[VMIN] = 0;

    // Flush before applying, so bytes left over from before the set-up can
    // never be taken for an answer.
    (void)tcflush(fd, TCIOFLUSH);
    (void)tcsetattr(fd, TCSANOW, &newtio);
}

int swrite(char c)
{
    return write(fd, &c, 1) == 1 ? write_ok : write_failed;
}

int read_bytes(int count, unsigned char *buffer)
{
    // On a real line an answer comes off the wire a byte every 286 us, and
    // many adapters pass each byte on as it comes, so one read would see only
    // the first piece. The pieces are gathered until the count is met, within
    // one bound that poll keeps: the port's own settings may be changed by
    // another program, and a pseudo-terminal master ignores them.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<int, std::deci>(read_timeout_tenths);

    int got = 0;
    while (got < count) {
        timespec left = time_left(deadline);
        if (left.tv_sec == 0 && left.tv_nsec == 0)
            break;
        pollfd port = {.fd = fd, .events = POLLIN, .revents = 0};
        int ready = ppoll(&port, 1, &left, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        // Never more than the count: what the device sent beyond it waits on
        // the port for the next read. A port that hung up is ready and brings
        // nothing, which ends the wait at once.
        ssize_t n = read(fd, buffer + got, static_cast<size_t>(count - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<int>(n);
    }
    if (got == count)
        return read_ok;
    note_printed(std::printf("Read ERR %x\n", static_cast<unsigned>(fd)));
    return read_short;
}

void close_zuvo()
{
    // The descriptor stays open: a second restore must still find the port.
    // The handler's marks are cleared only once all is given back, so a
    // signal meanwhile repeats the give-back rather than cutting it short.
    (void)tcflush(fd, TCIOFLUSH);
    if (oldtio_port == fd)
        (void)tcsetattr(fd, TCSANOW, &oldtio);
    give_hold_back();
    set_up_port = -1;
}

void give_port_back_now()
{
    // Each mark taken once, so a second call finds nothing to do. A port held
    // but not yet set up still has its former settings: only its hold is
    // given back. tcflush, tcsetattr and the hold's give-back are plain
    // system calls, safe in a handler.
    int set_up = set_up_port.exchange(-1);
    if (set_up >= 0) {
        (void)tcflush(set_up, TCIOFLUSH);
        (void)tcsetattr(set_up, TCSANOW, &oldtio);
    }
    give_hold_back_now();
}
