#include "sim/serve.h"

#include "sim/answer.h"
#include "sim/line_settings.h"
#include "sim/trace.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <poll.h>
#include <unistd.h>

namespace
{

using clock_type = std::chrono::steady_clock;

// How often the loop wakes with nothing to do, to look at the line settings
// and at answers whose time has come. An answer due sooner wakes it then.
constexpr std::chrono::milliseconds poll_period{5};

// Bytes taken from the port in one read: far more than a program sends
// between two wakes of the loop, so a burst is seldom split.
constexpr size_t burst_size = 512;

// Bytes waiting to be sent, oldest first.
struct pending_write {
    clock_type::time_point due;
    std::string bytes;
    // Counted from the write before, not from the request: a slow write of
    // the bytes ahead must not shorten the pause after them.
    clock_type::duration after_previous{};
};

// What waits to go out and, with a byte gap, when the last byte went: the
// next one waits the gap after it, from one answer to the next too, as on a
// line that carries one character after another.
struct outbox {
    std::deque<pending_write> queue;
    clock_type::duration byte_gap{};
    clock_type::time_point last_write{};
};

// Read from the port, which on a pty (the master) reports the slave's settings: those
// a program put on the port. A change is one in a field the trace's line
// shows: one in any other field would only repeat the line before.
void watch_settings(sim_port &port)
{
    struct termios now;
    if (tcgetattr(port.fd, &now) != 0 || same_line_settings(now, port.settings))
        return;
    port.settings = now;
    trace_settings(now);
}

// Answers go out in the order their requests came: an answer to a query
// that arrives during a version delay waits for the version text.
void queue_write(outbox &out, std::string bytes, clock_type::duration delay)
{
    if (bytes.empty())
        return;
    clock_type::time_point due = clock_type::now();
    if (!out.queue.empty() && out.queue.back().due > due)
        due = out.queue.back().due;
    out.queue.push_back({.due = due + delay, .bytes = std::move(bytes), .after_previous = delay});
}

// When the oldest waiting bytes may go; there must be some.
clock_type::time_point next_write(const outbox &out)
{
    const pending_write &oldest = out.queue.front();
    clock_type::time_point due = std::max(oldest.due, out.last_write + oldest.after_previous);
    if (out.byte_gap > clock_type::duration::zero() && out.last_write + out.byte_gap > due)
        return out.last_write + out.byte_gap;
    return due;
}

void send_due(const sim_port &port, outbox &out)
{
    while (!out.queue.empty() && next_write(out) <= clock_type::now()) {
        std::string &bytes = out.queue.front().bytes;
        size_t length = out.byte_gap > clock_type::duration::zero() ? 1 : bytes.size();
        ssize_t sent = write(port.fd, bytes.data(), length);
        // A full port (no program reading it) is tried again next period.
        if (sent <= 0)
            return;
        trace_sent(std::string_view(bytes).substr(0, static_cast<size_t>(sent)));
        // Taken after the trace line, so that the trace's times too are at
        // least the gap apart.
        out.last_write = clock_type::now();
        bytes.erase(0, static_cast<size_t>(sent));
        if (bytes.empty())
            out.queue.pop_front();
    }
}

// The device is unplugged: the program's next read finds the port gone.
void hang_up_zuvo(sim_port &port)
{
    (void)close(port.fd);
    port.fd = -1;
}

// How long poll may sleep: the period, or less when a write is due. Kept
// to the nanosecond, since a byte gap is a fraction of a millisecond.
timespec poll_timeout(const outbox &out)
{
    clock_type::duration wait = poll_period;
    if (!out.queue.empty()) {
        clock_type::duration left = next_write(out) - clock_type::now();
        // Already due means the port was full a moment ago: wait a period.
        if (left > clock_type::duration::zero() && left < wait)
            wait = left;
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait - seconds);
    // timespec's fields are 32 bits wide on armhf; a wait of at most a poll
    // period fits them.
    return {.tv_sec = static_cast<time_t>(seconds.count()),
            .tv_nsec = static_cast<long>(nanoseconds.count())};
}

enum class burst_result { served, hung_up, failed };

burst_result serve_burst(sim_port &port, const sim_options &options, device_state &state,
                         outbox &out)
{
    char burst[burst_size];
    ssize_t count = read(port.fd, burst, sizeof burst);
    if (count < 0 && (errno == EAGAIN || errno == EINTR))
        return burst_result::served;
    // A real port that is gone reads as its end, or fails with EIO.
    if (port.real_line && (count == 0 || (count < 0 && errno == EIO)))
        port.hung_up = true;
    if (count < 0 || (port.real_line && count == 0))
        return burst_result::failed;
    std::string_view received(burst, static_cast<size_t>(count));
    std::string data;
    if (port.real_line) {
        data = take_marked(port.tally, received);
        received = data;
    }
    trace_received(received);

    // The answers to one burst go out as one write, except where a delay
    // splits them, or a byte gap sends every byte on its own.
    std::string now;
    for (char request : received) {
        answer reply = answer_request(options, state, static_cast<unsigned char>(request));
        if (reply.hang_up) {
            hang_up_zuvo(port);
            return burst_result::hung_up;
        }
        now += reply.now;
        if (!reply.later.empty()) {
            queue_write(out, std::move(now), {});
            now.clear();
            queue_write(out, std::move(reply.later),
                        std::chrono::milliseconds(options.version_delay_ms));
        }
    }
    queue_write(out, std::move(now), {});
    return burst_result::served;
}

} // namespace

int serve_zuvo(sim_port &port, const sim_options &options, int stop)
{
    device_state state;
    outbox out;
    out.byte_gap = std::chrono::microseconds(options.byte_gap_us);
    bool master_quiet = false;
    for (;;) {
        // The slave's closes wake the look for a stale exclusive mode. A pty
        // whose slave is, for a moment, nobody's (the look could not open it
        // again) reports a hang-up at every poll: then only the period wakes.
        pollfd watched[3] = {{master_quiet ? -1 : port.fd, POLLIN, 0},
                             {stop, POLLIN, 0},
                             {port.pty.closes.watch, POLLIN, 0}};
        timespec timeout = poll_timeout(out);
        int ready = ppoll(watched, 3, &timeout, nullptr);
        if (ready < 0 && errno != EINTR)
            return exit_failed;
        if (ready > 0 && (watched[1].revents & POLLIN) != 0) {
            // A change made just before the stop, within one poll period,
            // still belongs in the trace.
            watch_settings(port);
            return exit_stopped;
        }
        // A pty whose slave is held never hangs up by itself; a real port does when its adapter
        // goes.
        bool hang_up = ready > 0 && (watched[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        master_quiet = hang_up && !port.real_line && port.pty.slave < 0;
        if (hang_up && !master_quiet) {
            port.hung_up = true;
            return exit_failed;
        }

        // Before the burst, so a set-up that came ahead of a request is
        // logged ahead of it too.
        watch_settings(port);
        bool heard = ready > 0 && (watched[0].revents & POLLIN) != 0;
        if (!port.real_line)
            (void)lift_stale_exclusive_mode(port.pty.closes, port.fd, port.pty.slave, port.path);
        if (heard) {
            burst_result result = serve_burst(port, options, state, out);
            if (result == burst_result::hung_up)
                return exit_stopped;
            if (result == burst_result::failed)
                return exit_failed;
        }
        send_due(port, out);
    }
}
