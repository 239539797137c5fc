// What every chip's UART receives, and g_serial's relay, written once: the
// UART (or the cable from the peer) read as it comes, each byte off the line
// at --line-pace, with the line error the cable's two ends make or the one
// the case puts in (--line-error), at its time for --pace, and nothing once
// the cable is pulled. Only what a chip then does with each byte, its
// framing of bulk IN (or the gadget tty's break), is the chip's own.
//
//   uart_byte                    one byte as received, with its line error
//   uart_framing                 the chip's part: each byte, and the end of a read
//   receive_uart(p, framing)     runs for good
#pragma once

#include "tests/vm/guest/player.h"

#include <cstdint>
#include <functional>
#include <optional>

struct uart_byte {
    std::uint8_t byte = 0; // as received: for a break, the zero in its place
    std::optional<line_error> error;
    // One of --pace's first K bytes, at its time: the chip passes it on alone.
    bool paced = false;
};

struct uart_framing {
    std::function<void(const uart_byte &)> take;
    // After the bytes of one read: what they left waiting may go together.
    std::function<void()> read_done = [] {};
};

[[noreturn]] void receive_uart(player &p, const uart_framing &framing);
