#include "device/discovery.h"

#include "device/protocol.h"
#include "serial/hold/port_hold.h"
#include "serial/link.h"
#include "serial/report.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// A rejected port goes back the way it was found, and is let go so that a
// search over several candidates leaks no descriptors.
void reject_port()
{
    close_zuvo();
    (void)close(fd);
}

// Every way a candidate can fail to become ours reads the same to the user.
int refuse_port(const char *path)
{
    note_printed(std::fprintf(stderr, "ERROR opening %s\n", path));
    return -1;
}

bool has_version_prefix(const unsigned char *text)
{
    return std::memcmp(text, version_prefix, version_prefix_length) == 0;
}

// Opens the port at path into fd and holds it for this process alone
// (serial/hold/port_hold.h); false, with nothing of it read or changed, when it
// is not ours to use.
bool take_port(const char *path)
{
    // Looked at before the open: an open alone raises a real port's modem
    // lines in the session of the program that holds it by its lock file.
    port_hold look = look_at_lock(path);
    if (look.result != hold_result::ok) {
        fd = -1;
        return false;
    }
    // No O_NONBLOCK: the open waits only as an ordinary open of the port
    // does, and every read after it is bounded by read_bytes' own deadline.
    fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0)
        return false;
    // A regular file or a FIFO at a device path is no port: writing the
    // request there would damage the file or read our own request back. Two
    // programs on one port each read the other's replies: a port that a
    // terminal program or a second zuvo-test holds is left as it has it.
    if (isatty(fd) == 0 || hold_port(fd, look).result != hold_result::ok) {
        (void)close(fd);
        return false;
    }
    return true;
}

} // namespace

int search_zuvo(const char *path)
{
    if (!take_port(path))
        return refuse_port(path);
    note_printed(std::printf("Opened Device %s\n", path));
    setup_port();

    // Results of the exchange are not consulted: the buffer is what counts,
    // and it starts zeroed so a silent port shows a zero byte.
    unsigned char reply[reply_buffer_size] = {};
    (void)swrite(static_cast<char>(identify_request));
    (void)read_bytes(identify_answer_length, reply);
    if (reply[0] != identify_answer) {
        note_printed(std::fprintf(stderr, "Response = %c\n", reply[0]));
        reject_port();
        return -1;
    }

    // The version text lands over the 'D'; it ends right after the bytes
    // this read can bring, so a short read shows only what came.
    (void)read_bytes(version_length, reply);
    reply[version_length] = '\0';
    if (!has_version_prefix(reply)) {
        reject_port();
        return -1;
    }
    note_printed(
        std::fprintf(stderr, "Found ZUVO Version : %s\n", reinterpret_cast<char *>(reply)));
    return fd;
}

int open_zuvo_among(std::span<const char *const> paths)
{
    for (const char *path : paths) {
        int found = search_zuvo(path);
        if (found >= 0)
            return found;
    }
    return -1;
}

int open_zuvo()
{
    return open_zuvo_among(candidate_paths);
}
