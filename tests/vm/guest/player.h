// One chip player: its gadget's endpoints, its line (a UART or the cable to
// a peer), the case's options and the chip's state, shared by the relays
// (chip_player.cpp), what the UART receives (uart_receiver.cpp) and the
// FT232R's framing.
//
//   player                        all of it, filled in by main before the threads start
//   own_line(p)                   the chip's line as its driver last set it
//   off_the_line(last, pace)      when a byte that came now is off a line at that pace
//   received_byte(error, byte)    what the chip receives for a byte with a line error
#pragma once

#include "tests/vm/guest/cable.h"
#include "tests/vm/guest/chip_answers.h"
#include "tests/vm/guest/usb_gadget.h"
#include "tests/vm/usb_chips.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

struct player {
    const identity *id = nullptr;
    int ep0 = -1;
    int bulk_in = -1;
    int bulk_out = -1;
    int interrupt = -1;
    int tty = -1;
    // Where bulk OUT goes: the UART, or the cable to the peer.
    int tty_out = -1;
    int n = 0;
    // The chip at the cable's other end; -1 for a UART.
    int cable_peer = -1;
    // The byte from TTY (counted from 0) that comes with a line error; -1
    // for none.
    long faulty = -1;
    line_error fault = line_error::parity;
    long paced = 0;
    std::chrono::microseconds pace{0};
    std::chrono::microseconds line_pace{0};
    long unplug_after = -1;
    // Set by the thread that sends bulk IN, read by the one that reads TTY.
    std::atomic<bool> unplugged = false;
    chip_state state;
};

inline uart_line own_line(player &p)
{
    std::lock_guard<std::mutex> hold(p.state.lock);
    if (p.id->kind == usb_chip::ft232r)
        return ft232r_line(p.state.ftdi_divisor, p.state.ftdi_data);
    return cp2102_line(p.state.baud, p.state.line_control);
}

// When a byte that came now is off a line at the given pace: a byte's time
// after it came, or after the byte before it, whichever is later.
inline std::chrono::steady_clock::time_point
off_the_line(std::chrono::steady_clock::time_point &last, std::chrono::microseconds pace)
{
    last = std::max(last, std::chrono::steady_clock::now()) + pace;
    return last;
}

// What the chip receives for a byte with a line error: the byte
// itself, or for a break a zero byte as a UART receives in its place.
inline std::uint8_t received_byte(line_error error, std::uint8_t byte)
{
    return error == line_error::brk ? 0 : byte;
}
