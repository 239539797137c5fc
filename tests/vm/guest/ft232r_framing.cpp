#include "tests/vm/guest/ft232r_framing.h"

#include "tests/vm/guest/player_io.h"
#include "tests/vm/guest/uart_receiver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <unistd.h>
#include <vector>

// An FT232R's receiver: each byte its UART brings goes into the chip's
// buffer, one with a line error or paced by --pace to go alone, in a packet
// whose line status is its own.
void receive_ft232r(player &p)
{
    uart_framing framing;
    framing.take = [&p](const uart_byte &b) {
        const held_byte held{.byte = b.byte,
                             .line_errors = b.error ? line_error_mark(usb_chip::ft232r, *b.error)
                                                    : std::uint8_t{0},
                             .alone = b.error || b.paced};
        std::lock_guard<std::mutex> hold(p.state.lock);
        p.state.held.push_back(held);
        p.state.held_changed.notify_all();
    };
    receive_uart(p, framing);
}

namespace
{

// The next bulk IN packet an FT232R sends, once it is due: what it holds
// once the latency timer (counted from the last packet) runs out, at once
// when a packet's worth is there or a byte to go alone; the status bytes
// alone where it holds nothing. No more than room bytes of data.
std::vector<std::uint8_t>
next_ft232r_packet(player &p, std::chrono::steady_clock::time_point last_sent, long room)
{
    constexpr std::size_t most = FTDI_PACKET_SIZE - FTDI_STATUS_SIZE;
    std::unique_lock<std::mutex> hold(p.state.lock);
    chip_state &s = p.state;
    auto due_now = [&] {
        if (s.held.size() >= most || static_cast<long>(s.held.size()) >= room)
            return true;
        return std::any_of(s.held.begin(), s.held.end(),
                           [](const held_byte &b) { return b.alone; });
    };
    for (;;) {
        const auto timer = last_sent + std::chrono::milliseconds(s.latency_ms);
        if (due_now() || std::chrono::steady_clock::now() >= timer)
            break;
        s.held_changed.wait_until(hold, timer);
    }
    std::vector<std::uint8_t> packet = {ft232r_modem_status, ft232r_line_status};
    if (!s.held.empty() && s.held.front().alone) {
        // Its line errors are those of its packet: the driver flags every
        // byte of a packet with them.
        packet[1] |= s.held.front().line_errors;
        packet.push_back(s.held.front().byte);
        s.held.pop_front();
        return packet;
    }
    while (!s.held.empty() && !s.held.front().alone && packet.size() < FTDI_PACKET_SIZE &&
           static_cast<long>(packet.size() - FTDI_STATUS_SIZE) < room) {
        packet.push_back(s.held.front().byte);
        s.held.pop_front();
    }
    return packet;
}

} // namespace

// An FT232R's bulk IN, one packet per write. A packet the host never took
// before the gadget left its controller is lost with the cable.
void send_ft232r(player &p)
{
    long sent = 0;
    auto last_sent = std::chrono::steady_clock::now();
    for (;;) {
        const long room = p.unplug_after >= 0 ? p.unplug_after - sent : LONG_MAX;
        std::vector<std::uint8_t> packet = next_ft232r_packet(p, last_sent, room);
        if (p.unplugged)
            continue;
        ssize_t done = 0;
        do
            done = write(p.bulk_in, packet.data(), packet.size());
        while (done < 0 && errno == EINTR);
        if (done < 0 && errno != ESHUTDOWN)
            die("writing bulk IN");
        last_sent = std::chrono::steady_clock::now();
        sent += static_cast<long>(packet.size() - FTDI_STATUS_SIZE);
        if (p.unplug_after >= 0 && sent >= p.unplug_after)
            pull_cable(p.n, p.unplugged);
    }
}
