// A port's serial record (TIOCGSERIAL, TIOCSSERIAL) as one line of text,
// every field by name in hexadecimal, for the record double's log and the
// tests that read it. No allocation and no stdio: the double writes it from
// inside a signal handler's ioctl.
//
//   record_text(record, out)   the line, without its line feed, into out;
//                              its length
//   port_text(exclusive, cflag, out)
//                              the port as a record reaches it, the same way:
//                              "port exclusive=0x1 cflag=0x8bf"
#pragma once

#include <cstddef>
#include <cstdint>
#include <linux/serial.h>
#include <type_traits>

inline constexpr size_t record_text_room = 512;

namespace record_text_detail
{

inline size_t put(char *out, size_t at, const char *text)
{
    while (*text != '\0' && at + 1 < record_text_room)
        out[at++] = *text++;
    return at;
}

inline size_t put_field(char *out, size_t at, const char *name, std::uint64_t value)
{
    if (at > 0)
        at = put(out, at, " ");
    at = put(out, at, name);
    at = put(out, at, "=0x");
    char digits[16];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    while (count > 0 && at + 1 < record_text_room)
        out[at++] = digits[--count];
    return at;
}

// Signed fields by their bits, so that -1 reads as all ones of its width.
template <typename T> std::uint64_t bits(T value)
{
    using unsigned_type = std::make_unsigned_t<T>;
    return static_cast<unsigned_type>(value);
}

} // namespace record_text_detail

inline size_t record_text(const struct serial_struct &r, char (&out)[record_text_room])
{
    using namespace record_text_detail;
    size_t at = 0;
    at = put_field(out, at, "type", bits(r.type));
    at = put_field(out, at, "line", bits(r.line));
    at = put_field(out, at, "port", r.port);
    at = put_field(out, at, "irq", bits(r.irq));
    at = put_field(out, at, "flags", bits(r.flags));
    at = put_field(out, at, "xmit_fifo_size", bits(r.xmit_fifo_size));
    at = put_field(out, at, "custom_divisor", bits(r.custom_divisor));
    at = put_field(out, at, "baud_base", bits(r.baud_base));
    at = put_field(out, at, "close_delay", r.close_delay);
    at = put_field(out, at, "io_type", bits(r.io_type));
    at = put_field(out, at, "reserved_char", bits(r.reserved_char[0]));
    at = put_field(out, at, "hub6", bits(r.hub6));
    at = put_field(out, at, "closing_wait", r.closing_wait);
    at = put_field(out, at, "closing_wait2", r.closing_wait2);
    at = put_field(out, at, "iomem_base", reinterpret_cast<std::uintptr_t>(r.iomem_base));
    at = put_field(out, at, "iomem_reg_shift", r.iomem_reg_shift);
    at = put_field(out, at, "port_high", r.port_high);
    at = put_field(out, at, "iomap_base", r.iomap_base);
    out[at] = '\0';
    return at;
}

inline size_t port_text(int exclusive, unsigned int cflag, char (&out)[record_text_room])
{
    using namespace record_text_detail;
    size_t at = put(out, 0, "port");
    at = put_field(out, at, "exclusive", bits(exclusive));
    at = put_field(out, at, "cflag", cflag);
    out[at] = '\0';
    return at;
}
