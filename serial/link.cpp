// All termios handling of the program lives here, one function per operation.
#include "serial/link.h"

#include "serial/report.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

// fd starts at 0, not -1: nothing reads it before the first open, which
// writes it, and the test run writes it once more with discovery's result.
int fd = 0;
struct termios oldtio;
struct termios newtio;

namespace
{

// The port whose former settings oldtio holds, from the moment they were read
// until they are given back; -1 while there is none. A signal handler reads
// it, so it is a lock-free atomic, and it is set only once oldtio is complete.
std::atomic<int> set_up_port{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Exclusive mode outlives the descriptor on a port whose other side stays
// open (a pseudo-terminal), so it is lifted whenever the port is given back.
void give_back(int port)
{
    (void)tcflush(port, TCIOFLUSH);
    (void)tcsetattr(port, TCSANOW, &oldtio);
    (void)ioctl(port, TIOCNXCL);
}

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

int claim_port()
{
    // Two programs on one port each read the other's replies. A terminal
    // program or a second zuvo-test that holds the port keeps it: its lock
    // (the one serial terminals take) or its exclusive mode, which root could
    // open through, both mean the port is taken.
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0)
        return claim_refused;
    // A pseudo-terminal master is a new terminal at every open of the
    // multiplexer, so nobody else can hold it; a lock would be on the
    // multiplexer, which every master shares.
    unsigned pty_number = 0;
    bool new_master = ioctl(fd, TIOCGPTN, &pty_number) == 0;
    if (!new_master && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return claim_refused;
    // While the run lasts, nobody else (root aside) can open the port at all.
    (void)ioctl(fd, TIOCEXCL);
    return claim_ok;
}

void setup_port()
{
    // A port that refuses its settings is still tried: the exchange that
    // follows is what tells whether the device is there. Only a record really
    // read from this port may ever be put back on it from a signal handler.
    set_up_port = -1;
    if (tcgetattr(fd, &oldtio) == 0)
        set_up_port = fd;

    // Built from nothing, so nothing of the port's former life (speed, echo,
    // canonical mode, control characters) leaks into the working settings.
    std::memset(&newtio, 0, sizeof newtio);
    newtio.c_cflag = B38400 | CS8 | CLOCAL | CREAD | PARENB;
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
    give_back(fd);
    set_up_port = -1;
}

void restore_if_set_up()
{
    // Taken once, so a second signal arriving meanwhile finds nothing to do;
    // tcflush, tcsetattr and ioctl are plain system calls, safe in a handler.
    int port = set_up_port.exchange(-1);
    if (port >= 0)
        give_back(port);
}
