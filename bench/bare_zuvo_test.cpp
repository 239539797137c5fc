// bare-zuvo-test: the job zuvo-test does, written with nothing but the system
// calls it needs: no stdio, one write(2) of a prebuilt line per reply. It is
// the floor zuvo-test's whole run is measured against, so it must print the
// same bytes, to the same streams, and leave the port as zuvo-test does.
//
// Built with BARE_WAIT_WITH_PPOLL it waits for each reply with ppoll(2), as
// zuvo-test's link does, before its read: the guest benchmark's probe of
// what that one call costs (bare-zuvo-test-ppoll-static).
#include "app/query_run.h"
#include "device/protocol.h"
#include "serial/link.h"

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <unistd.h>

namespace
{

constexpr int out = 1;
constexpr int err = 2;

void put(int stream, std::string_view text)
{
    // Nothing to do about a lost report line: the run goes on regardless.
    (void)!write(stream, text.data(), text.size());
}

// One write for a line made of a head, a middle and a tail.
void put_line(int stream, std::string_view head, std::string_view middle, std::string_view tail)
{
    char line[128];
    size_t length = 0;
    for (std::string_view part : {head, middle, tail}) {
        std::memcpy(line + length, part.data(), part.size());
        length += part.size();
    }
    put(stream, {line, length});
}

std::string_view hex_of(unsigned value, char (&digits)[16])
{
    constexpr char hex[] = "0123456789abcdef";
    char *end = digits + sizeof digits;
    char *start = end;
    do {
        *--start = hex[value % 16];
        value /= 16;
    } while (value != 0);
    return {start, static_cast<size_t>(end - start)};
}

// The set-up and the restore are the link's own: they run once per port and
// make the same calls either way. What differs is the exchange and the printing.
void reject_port(int port)
{
    close_zuvo();
    (void)close(port);
}

int search_bare(const char *path)
{
    int port = open(path, O_RDWR | O_NOCTTY);
    if (port < 0 || !isatty(port)) {
        put_line(err, "ERROR opening ", path, "\n");
        if (port >= 0)
            (void)close(port);
        return -1;
    }
    put_line(out, "Opened Device ", path, "\n");
    fd = port;
    setup_port();

    char digits[16];
    const std::string_view read_err_tail = hex_of(static_cast<unsigned>(port), digits);
    unsigned char reply[reply_buffer_size] = {};
    (void)!write(port, &identify_request, 1);
    if (read(port, reply, identify_answer_length) != identify_answer_length)
        put_line(out, "Read ERR ", read_err_tail, "\n");
    if (reply[0] != identify_answer) {
        put_line(err, "Response = ", {reinterpret_cast<char *>(reply), 1}, "\n");
        reject_port(port);
        return -1;
    }
    // Off a real line the version text comes a byte or a few at a time, as
    // zuvo-test gathers it; on a pty one read has it all.
    ssize_t got = 0;
    while (got < version_length) {
        const ssize_t part = read(port, reply + got, static_cast<size_t>(version_length - got));
        if (part <= 0)
            break;
        got += part;
    }
    reply[version_length] = '\0';
    if (got != version_length)
        put_line(out, "Read ERR ", read_err_tail, "\n");
    if (std::memcmp(reply, version_prefix, version_prefix_length) != 0) {
        reject_port(port);
        return -1;
    }
    put_line(err, "Found ZUVO Version : ", reinterpret_cast<char *>(reply), "\n");
    return port;
}

// Kept out of main so that its instructions can be counted on their own.
[[gnu::noinline]] void run_queries_bare(int port)
{
    char digits[16];
    const std::string_view read_err_tail = hex_of(static_cast<unsigned>(port), digits);
    char line[] = "res = ?\n";
    constexpr size_t reply_at = 6;
    const char request = static_cast<char>(query_request);
    unsigned char reply = 0;
    for (int pass = 0; pass < query_count; ++pass) {
        (void)!write(port, &request, 1);
#ifdef BARE_WAIT_WITH_PPOLL
        pollfd ready = {.fd = port, .events = POLLIN, .revents = 0};
        timespec bound = {.tv_sec = read_timeout_tenths / 10, .tv_nsec = 0};
        (void)ppoll(&ready, 1, &bound, nullptr);
#endif
        if (read(port, &reply, query_reply_length) != query_reply_length)
            put_line(out, "Read ERR ", read_err_tail, "\n");
        line[reply_at] = static_cast<char>(reply);
        put(out, {line, sizeof line - 1});
    }
    close_zuvo();
}

} // namespace

int main()
{
    int port = -1;
    for (const char *path : candidate_paths) {
        port = search_bare(path);
        if (port >= 0)
            break;
    }
    if (port < 0) {
        put(err, "ZUVO Open Failed");
        return exit_no_device;
    }
    run_queries_bare(port);
    return exit_ran;
}
