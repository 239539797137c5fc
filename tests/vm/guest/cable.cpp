/*
 * Works out what one UART makes of a byte that another sent, given both ends' settings.
 * cp2102_line and ft232r_line turn each chip's control words into the common uart_line, the second
 * by repacking its codes for the first. arrive then lays out the sender's frame as bits and reads
 * them back at the receiver's positions, so a mismatch shows up as a wrong bit in the parity or
 * stop slot. Nothing is kept between calls.
 */
#include "tests/vm/guest/cable.h"

#include "tests/vm/usb_chips.h"

#include <vector>

namespace
{

unsigned ones_in(unsigned value)
{
    unsigned count = 0;
    for (; value != 0; value >>= 1)
        count += value & 1;
    return count;
}

// The parity bit a UART sends after data with the given number of ones.
bool parity_bit(parity_kind parity, unsigned ones)
{
    // The bit makes the total of ones odd or even: 0x41 has two, so odd parity sends 1 and even
    // parity sends 0.
    switch (parity) {
    case parity_kind::odd:
        return ones % 2 == 0;
    case parity_kind::even:
        return ones % 2 == 1;
    case parity_kind::mark:
        return true;
    case parity_kind::space:
    case parity_kind::none:
        return false;
    }
    return false;
}

unsigned data_mask(unsigned bits)
{
    return (1u << bits) - 1;
}

} // namespace

uart_line cp2102_line(std::uint32_t baud, std::uint16_t line_control)
{
    uart_line line;
    line.baud = baud;
    line.data_bits = line_control >> BITS_DATA_SHIFT & BITS_FIELD_MASK;
    switch (line_control >> BITS_PARITY_SHIFT & BITS_FIELD_MASK) {
    case 1:
        line.parity = parity_kind::odd;
        break;
    case 2:
        line.parity = parity_kind::even;
        break;
    case 3:
        line.parity = parity_kind::mark;
        break;
    case 4:
        line.parity = parity_kind::space;
        break;
    default:
        line.parity = parity_kind::none;
        break;
    }
    // One and a half stop bits count as two here, because a frame is built from whole bits.
    line.stop_bits = (line_control >> BITS_STOP_SHIFT & BITS_FIELD_MASK) == 0 ? 1 : 2;
    return line;
}

uart_line ft232r_line(std::uint32_t divisor, std::uint16_t data)
{
    // A SET_DATA word of 0x1107 splits into 7 data bits, parity code 1 (odd) and stop code 2
    // (two).
    const unsigned parity = data >> FTDI_SIO_SET_DATA_PARITY_SHIFT & FTDI_SIO_SET_DATA_PARITY_MASK;
    const unsigned stop =
        data >> FTDI_SIO_SET_DATA_STOP_BITS_SHIFT & FTDI_SIO_SET_DATA_STOP_BITS_MASK;
    const unsigned bits = data & FTDI_SIO_SET_DATA_BITS_MASK;
    // The divisor is counted in eighths to stay in whole numbers, and half of it is added so that
    // the division rounds to nearest. For 0x001a, 26 * 8 = 208 and 24000000 / 208 gives 115385.
    // Divisor 0 has to be caught first, as it would divide by zero.
    const unsigned whole = divisor & FTDI_DIVISOR_WHOLE_MASK;
    const unsigned eighths =
        whole * 8 + ftdi_divisor_eighths[divisor >> FTDI_DIVISOR_CODE_SHIFT & 0x7];
    // 0 and 1 stand for 1 and 1.5: 3 and 2 Mbaud.
    const std::uint32_t baud =
        divisor == 0 ? FTDI_232BM_CLOCK
        : divisor == 1
            ? FTDI_232BM_CLOCK * 2 / 3
            : static_cast<std::uint32_t>((FTDI_232BM_CLOCK * 8ULL + eighths / 2) / eighths);
    return cp2102_line(baud, static_cast<std::uint16_t>(bits << BITS_DATA_SHIFT |
                                                        parity << BITS_PARITY_SHIFT |
                                                        stop << BITS_STOP_SHIFT));
}

arrival arrive(const uart_line &sender, const uart_line &receiver, std::uint8_t byte)
{
    // The rates must match exactly; otherwise the byte comes back unchanged, without the mask for
    // the data bits.
    if (sender.baud != receiver.baud)
        return {byte, cable_fault::framing};
    // The sender's frame after its start bit, then the idle line.
    std::vector<bool> bits;
    // Bits above the sender's data width never reach the cable, nor do they count towards parity:
    // 0xc1 over seven bits goes out as 0x41.
    const unsigned sent = byte & data_mask(sender.data_bits);
    for (unsigned i = 0; i < sender.data_bits; ++i)
        bits.push_back((sent >> i) & 1);
    if (sender.parity != parity_kind::none)
        bits.push_back(parity_bit(sender.parity, ones_in(sent)));
    for (unsigned i = 0; i < sender.stop_bits; ++i)
        bits.push_back(true);
    // Reading past the sender's frame gives the idle line's high level, which is why a receiver
    // with a longer frame still finds its stop bit.
    auto bit_at = [&bits](std::size_t at) { return at < bits.size() ? bits[at] : true; };

    unsigned received = 0;
    // With 7E1 into eight data bits, 0x01 arrives as 0x81, because its parity bit of 1 is taken as
    // bit 7.
    for (unsigned i = 0; i < receiver.data_bits; ++i)
        received |= static_cast<unsigned>(bit_at(i)) << i;
    std::size_t at = receiver.data_bits;
    bool parity_ok = true;
    if (receiver.parity != parity_kind::none) {
        // Parity is judged over the bits as received, not as sent, since the receiver knows no
        // others.
        parity_ok = bit_at(at) == parity_bit(receiver.parity, ones_in(received));
        ++at;
    }
    const std::uint8_t as_received = static_cast<std::uint8_t>(received);
    // A UART checks the first stop bit only; a missing one outweighs parity.
    if (!bit_at(at))
        return {as_received, cable_fault::framing};
    if (!parity_ok)
        return {as_received, cable_fault::parity};
    return {as_received, std::nullopt};
}
