// All termios handling of the program lives here, one function per operation.
#include "serial/link.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <unistd.h>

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

} // namespace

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
    // One call only: with VMIN 0 a read returns as soon as anything waits,
    // and a short answer is reported, not gathered.
    if (read(fd, buffer, count) == count)
        return read_ok;
    std::printf("Read ERR %x\n", static_cast<unsigned>(fd));
    return read_short;
}

void close_zuvo()
{
    // The descriptor stays open: a second restore must still find the port.
    (void)tcflush(fd, TCIOFLUSH);
    (void)tcsetattr(fd, TCSANOW, &oldtio);
    set_up_port = -1;
}

void restore_if_set_up()
{
    // Taken once, so a second signal arriving meanwhile finds nothing to do;
    // tcflush and tcsetattr are async-signal-safe.
    int port = set_up_port.exchange(-1);
    if (port < 0)
        return;
    (void)tcflush(port, TCIOFLUSH);
    (void)tcsetattr(port, TCSANOW, &oldtio);
}
