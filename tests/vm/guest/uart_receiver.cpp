/*
 * Turns the UART's byte stream into uart_byte values for the chip's framing. Each byte passes the
 * pulled-cable check, the line pace, the cable's own faults, the case's fault and the case's pace,
 * in that order, before take gets it. read_done follows once per read.
 */
#include "tests/vm/guest/uart_receiver.h"

#include "tests/vm/guest/cable_join.h"
#include "tests/vm/guest/player_io.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <unistd.h>

void receive_uart(player &p, const uart_framing &framing)
{
    // Counts dropped bytes too, so p.faulty and p.paced refer to positions in the whole stream,
    // from 0.
    long received = 0;
    auto next_paced = std::chrono::steady_clock::now();
    auto last_off_line = next_paced;
    std::uint8_t bytes[64];
    for (;;) {
        ssize_t got = read(p.tty, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file is as fatal as an error.
        if (got <= 0)
            die("reading the UART");
        // The cable's far end, as its driver last set it, and this one.
        const std::optional<uart_line> sender =
            p.cable_peer >= 0 ? std::optional(published_line(p.cable_peer)) : std::nullopt;
        // Set exactly when sender is, so testing sender covers both. Both are sampled once per
        // read, for up to 64 bytes.
        const std::optional<uart_line> receiver =
            sender ? std::optional(own_line(p)) : std::nullopt;
        for (ssize_t i = 0; i < got; ++i, ++received) {
            // With the cable out, what the device sends goes nowhere.
            if (p.unplugged)
                continue;
            if (p.line_pace.count() > 0)
                std::this_thread::sleep_until(off_the_line(last_off_line, p.line_pace));
            uart_byte b;
            b.byte = bytes[i];
            if (sender) {
                const arrival came = arrive(*sender, *receiver, bytes[i]);
                b.byte = came.byte;
                if (came.fault)
                    b.error = *came.fault == cable_fault::parity ? line_error::parity
                                                                 : line_error::framing;
            }
            // The case's own error outweighs the cable's.
            if (received == p.faulty) {
                b.byte = received_byte(p.fault, bytes[i]);
                b.error = p.fault;
            }
            if (received < p.paced) {
                std::this_thread::sleep_until(next_paced);
                // Counted from the actual wake-up, so a late byte delays the following ones
                // instead of letting them bunch up.
                next_paced = std::chrono::steady_clock::now() + p.pace;
                b.paced = true;
            }
            framing.take(b);
        }
        framing.read_done();
    }
}
