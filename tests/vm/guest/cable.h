// A null-modem cable between two chips' UARTs: what the receiving UART makes
// of a byte the other one sent, from both ends' line settings as their
// drivers set them. A pure model, so its table is checked without a guest.
//
//   uart_line                 one end's baud rate and frame
//   cp2102_line(baud, ctl)    a CP2102's line from its SET_LINE_CTL word
//   ft232r_line(divisor, data)  an FT232R's line from its SET_BAUDRATE divisor
//                             (bit 16 from wIndex) and its SET_DATA word
//   arrive(sender, receiver, byte)  the byte as received, and its line error
#pragma once

#include <cstdint>
#include <optional>

enum class parity_kind { none, odd, even, mark, space };

struct uart_line {
    std::uint32_t baud = 9600;
    unsigned data_bits = 8;
    parity_kind parity = parity_kind::none;
    // 1 or 2; one and a half sends as two, receives as one.
    unsigned stop_bits = 1;
};

// The CP2102's line control word: data bits, parity and stop bits a nibble
// each (parity 0 none, 1 odd, 2 even, 3 mark, 4 space; stop 0 one, 1 one and
// a half, 2 two).
uart_line cp2102_line(std::uint32_t baud, std::uint16_t line_control);

// The FT232R's divisor of its 3 MHz clock, a whole part and eighths, and
// SET_DATA: the data bits in the low byte, then the CP2102's parity and
// stop-bit codes.
uart_line ft232r_line(std::uint32_t divisor, std::uint16_t data);

enum class cable_fault { parity, framing };

struct arrival {
    std::uint8_t byte;
    std::optional<cable_fault> fault;
};

// A receiver samples the sender's bits in its own frame: its parity slot and
// stop bit fall where the sender put whatever its frame had there (the idle
// line is high). A different baud rate garbles the frame: a framing error.
arrival arrive(const uart_line &sender, const uart_line &receiver, std::uint8_t byte);
