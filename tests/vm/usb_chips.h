// The USB serial chips that the vm tier plays, and the kernel drivers that
// take them, with the control requests and registers named as those drivers
// name them (ch341, cp210x, pl2303; cdc_acm's line coding as linux/usb/cdc.h
// names it). The chip player answers these requests and the usbmon reader
// decodes them: the two share these names and nothing else, so nothing the
// player holds can become what a test reads.
//
//   usb_chip, chip_name(chip), chip_named(name)
//                                   the chips played, by their command-line names
//   line_error, line_error_name(error), line_error_named(name)
//                                   what a chip tells of a byte received, the same way
//   line_error_mark(chip, error)    the bits a chip marks such a byte with
//   usb_driver                      the drivers whose requests a usbmon record is read for
//   control_request(type, request)  one control request as the switches read it
//   le16, le32, put_le16, put_le32  the byte order of the requests' fields
//   read_line_control(parity, stop) the parity and stop-bit codes, as a line
//
// The requests that set a line, as control_request() gives them:
//   0x409a  ch341   CH341_REQ_WRITE_REG (the rate registers, then the LCR)
//   0x411e  cp210x  CP210X_SET_BAUDRATE
//   0x4103  cp210x  CP210X_SET_LINE_CTL
//   0x4113  cp210x  CP210X_SET_FLOW
//   0x4004  ftdi_sio FTDI_SIO_SET_DATA_REQUEST
//   0x4003  ftdi_sio FTDI_SIO_SET_BAUDRATE_REQUEST
//   0x4002  ftdi_sio FTDI_SIO_SET_FLOW_CTRL_REQUEST
//   0x2120  pl2303  SET_LINE_REQUEST; cdc_acm USB_CDC_REQ_SET_LINE_CODING
#pragma once

#include <linux/usb/cdc.h>
#include <linux/usb/ch9.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

enum class usb_chip { ch340, cp2102, ft232r, pl2303ta, pl2303g };

inline constexpr struct {
    usb_chip chip;
    const char *name;
} chip_names[] = {
    {.chip = usb_chip::ch340, .name = "ch340"},
    {.chip = usb_chip::cp2102, .name = "cp2102"},
    {.chip = usb_chip::ft232r, .name = "ft232r"},
    {.chip = usb_chip::pl2303ta, .name = "pl2303ta"},
    {.chip = usb_chip::pl2303g, .name = "pl2303g"},
};

inline const char *chip_name(usb_chip chip)
{
    for (const auto &each : chip_names)
        if (each.chip == chip)
            return each.name;
    return "";
}

inline std::optional<usb_chip> chip_named(std::string_view name)
{
    for (const auto &each : chip_names)
        if (name == each.name)
            return each.chip;
    return std::nullopt;
}

// What a chip can tell its driver about a byte it received: a parity or a
// framing error, or a break that came in the byte's place; by their
// command-line names.
enum class line_error { parity, framing, brk };

inline constexpr struct {
    line_error error;
    const char *name;
} line_error_names[] = {
    {.error = line_error::parity, .name = "parity"},
    {.error = line_error::framing, .name = "framing"},
    {.error = line_error::brk, .name = "break"},
};

inline const char *line_error_name(line_error error)
{
    for (const auto &each : line_error_names)
        if (each.error == error)
            return each.name;
    return "";
}

inline std::optional<line_error> line_error_named(std::string_view name)
{
    for (const auto &each : line_error_names)
        if (name == each.name)
            return each.error;
    return std::nullopt;
}

// cdc_acm drives the g_serial gadget; the others the chips of their names.
enum class usb_driver { cdc_acm, ch341, cp210x, ftdi_sio, pl2303 };

// A control request's type in the high byte and the request in the low: the
// form in which both sides switch over the requests.
constexpr unsigned control_request(unsigned type, unsigned request)
{
    return type << 8 | request;
}

// The request types the drivers use.
inline constexpr unsigned vendor_to_device = USB_DIR_OUT | USB_TYPE_VENDOR | USB_RECIP_DEVICE;
inline constexpr unsigned vendor_from_device = USB_DIR_IN | USB_TYPE_VENDOR | USB_RECIP_DEVICE;
inline constexpr unsigned class_to_interface = USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE;
inline constexpr unsigned class_from_interface = USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE;

// ch341: vendor requests to the device; the line lives in its registers.
inline constexpr unsigned CH341_REQ_READ_VERSION = 0x5f;
inline constexpr unsigned CH341_REQ_WRITE_REG = 0x9a; // two registers, values in wIndex
inline constexpr unsigned CH341_REQ_READ_REG = 0x95;  // two registers
inline constexpr unsigned CH341_REQ_SERIAL_INIT = 0xa1;
inline constexpr unsigned CH341_REQ_MODEM_CTRL = 0xa4; // the lines, inverted
// The modem status, inverted, which the driver reads as the pair 0x0706.
inline constexpr unsigned CH341_REG_MODEM_STATUS = 0x06;
// The rate: 48 MHz / (2^(12 - 3 ps - fact) (256 - divisor)), with ps the low
// two bits of the prescaler register and fact its bit 2.
inline constexpr unsigned CH341_REG_PRESCALER = 0x12;
inline constexpr unsigned CH341_REG_DIVISOR = 0x13;
inline constexpr unsigned CH341_REG_LCR = 0x18;
inline constexpr unsigned CH341_REG_LCR2 = 0x25; // always written 0 beside the LCR
inline constexpr unsigned CH341_LCR_MARK_SPACE = 0x20;
inline constexpr unsigned CH341_LCR_PAR_EVEN = 0x10;
inline constexpr unsigned CH341_LCR_ENABLE_PAR = 0x08;
inline constexpr unsigned CH341_LCR_STOP_BITS_2 = 0x04;
inline constexpr unsigned CH341_LCR_CS_MASK = 0x03; // 5 data bits + this
// The Linux driver takes a version of 0x30 and above for a chip with the LCR.
inline constexpr unsigned CH341_VERSION_WITH_LCR = 0x31;

// cp210x: requests to the interface, and vendor requests to the device.
inline constexpr unsigned REQTYPE_HOST_TO_INTERFACE = 0x41;
inline constexpr unsigned REQTYPE_INTERFACE_TO_HOST = 0xc1;
inline constexpr unsigned CP210X_IFC_ENABLE = 0x00;
inline constexpr unsigned CP210X_SET_LINE_CTL = 0x03;
inline constexpr unsigned CP210X_GET_LINE_CTL = 0x04;
inline constexpr unsigned CP210X_SET_BREAK = 0x05;
inline constexpr unsigned CP210X_SET_MHS = 0x07;
inline constexpr unsigned CP210X_GET_MDMSTS = 0x08;
inline constexpr unsigned CP210X_GET_COMM_STATUS = 0x10; // 19 bytes
inline constexpr unsigned CP210X_PURGE = 0x12;
inline constexpr unsigned CP210X_SET_FLOW = 0x13;
inline constexpr unsigned CP210X_GET_FLOW = 0x14;
inline constexpr unsigned CP210X_EMBED_EVENTS = 0x15; // the escape character; 0 for off
inline constexpr unsigned CP210X_SET_CHARS = 0x19;    // 6 bytes
inline constexpr unsigned CP210X_GET_BAUDRATE = 0x1d;
inline constexpr unsigned CP210X_SET_BAUDRATE = 0x1e;
inline constexpr unsigned CP210X_VENDOR_SPECIFIC = 0xff;
inline constexpr unsigned CP210X_GET_PARTNUM = 0x370b; // wValue of the vendor request
inline constexpr unsigned CP210X_PARTNUM_CP2102 = 0x02;
// The data stages of SET_BAUDRATE (the rate, a 32-bit word) and SET_FLOW.
inline constexpr unsigned CP210X_BAUDRATE_SIZE = 4;
inline constexpr unsigned CP210X_FLOW_SIZE = 16;
// The line control word: data bits, parity and stop bits.
inline constexpr unsigned BITS_DATA_SHIFT = 8;
inline constexpr unsigned BITS_PARITY_SHIFT = 4;
inline constexpr unsigned BITS_STOP_SHIFT = 0;
inline constexpr unsigned BITS_FIELD_MASK = 0x0f; // of each, once shifted down
inline constexpr unsigned BITS_DATA_8 = 0x0800;
// Event-insertion mode: after the escape character, 0 for the character
// itself, or 1 for the line status and then the received byte.
inline constexpr unsigned CP210X_ESCCHAR = 0xec;
inline constexpr unsigned CP210X_EVENT_ESCAPED = 0;
inline constexpr unsigned CP210X_EVENT_LSR_DATA = 1;
inline constexpr unsigned CP210X_LSR_PARITY = 0x04;
inline constexpr unsigned CP210X_LSR_FRAME = 0x08;
inline constexpr unsigned CP210X_LSR_BREAK = 0x10;
// SET_FLOW: the control handshake word, then the flow replace word.
inline constexpr unsigned CP210X_SERIAL_CTS_HANDSHAKE = 0x08;
inline constexpr unsigned CP210X_SERIAL_DSR_HANDSHAKE = 0x10;
inline constexpr unsigned CP210X_SERIAL_AUTO_TRANSMIT = 0x01;
inline constexpr unsigned CP210X_SERIAL_AUTO_RECEIVE = 0x02;

// ftdi_sio: vendor requests to the device (wIndex the port, 0 on a one-port
// chip such as the FT232R, which the driver tells by its bcdDevice).
inline constexpr unsigned FTDI_SIO_RESET_REQUEST = 0;
inline constexpr unsigned FTDI_SIO_RESET_SIO = 0;
inline constexpr unsigned FTDI_SIO_RESET_PURGE_RX = 1;
inline constexpr unsigned FTDI_SIO_SET_MODEM_CTRL_REQUEST = 1; // the lines, their masks above
inline constexpr unsigned FTDI_SIO_SET_FLOW_CTRL_REQUEST = 2;  // the protocol in wIndex's high byte
inline constexpr unsigned FTDI_SIO_SET_BAUDRATE_REQUEST = 3;   // the divisor, bit 16 in wIndex
inline constexpr unsigned FTDI_SIO_SET_DATA_REQUEST = 4;
inline constexpr unsigned FTDI_SIO_GET_MODEM_STATUS_REQUEST = 5; // the two status bytes
inline constexpr unsigned FTDI_SIO_SET_EVENT_CHAR_REQUEST = 6;
inline constexpr unsigned FTDI_SIO_SET_ERROR_CHAR = 7;
inline constexpr unsigned FTDI_SIO_SET_LATENCY_TIMER_REQUEST = 9; // milliseconds
inline constexpr unsigned FTDI_SIO_GET_LATENCY_TIMER_REQUEST = 0x0a;
inline constexpr unsigned FTDI_SIO_SET_BITMODE_REQUEST = 0x0b;
inline constexpr unsigned FTDI_SIO_READ_PINS_REQUEST = 0x0c;
inline constexpr unsigned FTDI_SIO_READ_EEPROM_REQUEST = 0x90; // one word, its number in wIndex
// SET_DATA's value: the data bits in the low byte, then the parity and
// stop-bit codes (those of read_line_control()), and the break.
inline constexpr unsigned FTDI_SIO_SET_DATA_BITS_MASK = 0xff;
inline constexpr unsigned FTDI_SIO_SET_DATA_PARITY_SHIFT = 8;
inline constexpr unsigned FTDI_SIO_SET_DATA_PARITY_MASK = 0x7; // once shifted down
inline constexpr unsigned FTDI_SIO_SET_DATA_STOP_BITS_SHIFT = 11;
inline constexpr unsigned FTDI_SIO_SET_DATA_STOP_BITS_MASK = 0x3;
inline constexpr unsigned FTDI_SIO_SET_BREAK = 0x4000;
// SET_FLOW_CTRL's protocol, in wIndex.
inline constexpr unsigned FTDI_SIO_DISABLE_FLOW_CTRL = 0x000;
inline constexpr unsigned FTDI_SIO_RTS_CTS_HS = 0x100;
inline constexpr unsigned FTDI_SIO_DTR_DSR_HS = 0x200;
inline constexpr unsigned FTDI_SIO_XON_XOFF_HS = 0x400;
inline constexpr unsigned FTDI_SIO_FLOW_MASK = 0xff00;
// The divisor of an FT232R's 3 MHz (48 MHz / 16): the whole part in the low
// 14 bits, and in bits 14 to 16 a code for the eighths, given here by code.
inline constexpr unsigned FTDI_DIVISOR_WHOLE_MASK = 0x3fff;
inline constexpr unsigned FTDI_DIVISOR_CODE_SHIFT = 14;
inline constexpr unsigned ftdi_divisor_eighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
inline constexpr unsigned FTDI_232BM_CLOCK = 3'000'000;
// Every bulk IN packet, of at most 64 bytes, starts with the modem status and
// the line status; the driver splits a transfer into packets.
inline constexpr unsigned FTDI_PACKET_SIZE = 64;
inline constexpr unsigned FTDI_STATUS_SIZE = 2;
inline constexpr unsigned FTDI_RS0_CTS = 1 << 4;
inline constexpr unsigned FTDI_RS0_DSR = 1 << 5;
inline constexpr unsigned FTDI_RS0_RI = 1 << 6;
inline constexpr unsigned FTDI_RS0_RLSD = 1 << 7;
inline constexpr unsigned FTDI_RS_DR = 1;
inline constexpr unsigned FTDI_RS_OE = 1 << 1;
inline constexpr unsigned FTDI_RS_PE = 1 << 2;
inline constexpr unsigned FTDI_RS_FE = 1 << 3;
inline constexpr unsigned FTDI_RS_BI = 1 << 4;
inline constexpr unsigned FTDI_RS_THRE = 1 << 5;
inline constexpr unsigned FTDI_RS_TEMT = 1 << 6;
// What the driver finds in the latency timer of a chip it has not set.
inline constexpr unsigned FTDI_DEFAULT_LATENCY_MS = 16;

// pl2303: vendor registers (the G series with requests of its own) and the
// CDC-style line requests.
inline constexpr unsigned VENDOR_WRITE_REQUEST_TYPE = 0x40;
inline constexpr unsigned VENDOR_WRITE_REQUEST = 0x01;
inline constexpr unsigned VENDOR_WRITE_NREQUEST = 0x80; // the G series
inline constexpr unsigned VENDOR_READ_REQUEST_TYPE = 0xc0;
inline constexpr unsigned VENDOR_READ_REQUEST = 0x01;
inline constexpr unsigned VENDOR_READ_NREQUEST = 0x81; // the G series
inline constexpr unsigned SET_LINE_REQUEST_TYPE = 0x21;
inline constexpr unsigned SET_LINE_REQUEST = 0x20; // 7 bytes, CDC's line coding
inline constexpr unsigned GET_LINE_REQUEST_TYPE = 0xa1;
inline constexpr unsigned GET_LINE_REQUEST = 0x21;
inline constexpr unsigned SET_CONTROL_REQUEST_TYPE = 0x21;
inline constexpr unsigned SET_CONTROL_REQUEST = 0x22;
inline constexpr unsigned BREAK_REQUEST_TYPE = 0x21;
inline constexpr unsigned BREAK_REQUEST = 0x23;
// A TA's registers read back at their number with bit 7 set.
inline constexpr unsigned PL2303_READ_FLAG = 0x80;
// The flow control register: register 0's high nibble on a TA (the driver
// writes it and its values by number), register 0x0a's bits 2-4 on the G
// series.
inline constexpr unsigned PL2303_FLOWCTRL_REG = 0x00;
inline constexpr unsigned PL2303_FLOWCTRL_MASK = 0xf0;
inline constexpr unsigned PL2303_FLOWCTRL_NONE = 0x00;
inline constexpr unsigned PL2303_FLOWCTRL_RTS_CTS_LEGACY = 0x40;
inline constexpr unsigned PL2303_FLOWCTRL_RTS_CTS = 0x60;
inline constexpr unsigned PL2303_FLOWCTRL_XON_XOFF = 0xc0;
inline constexpr unsigned PL2303_HXN_FLOWCTRL_REG = 0x0a;
inline constexpr unsigned PL2303_HXN_FLOWCTRL_MASK = 0x1c;
inline constexpr unsigned PL2303_HXN_FLOWCTRL_NONE = 0x1c;
inline constexpr unsigned PL2303_HXN_FLOWCTRL_RTS_CTS = 0x18;
inline constexpr unsigned PL2303_HXN_FLOWCTRL_XON_XOFF = 0x0c;
// The UART state on the interrupt endpoint: a CDC notification whose byte
// UART_STATE_INDEX carries the lines and the line errors.
inline constexpr unsigned UART_STATE_INDEX = 8;
inline constexpr unsigned UART_BREAK_ERROR = 0x04;
inline constexpr unsigned UART_FRAME_ERROR = 0x10;
inline constexpr unsigned UART_PARITY_ERROR = 0x20;

// How each chip that can tell of a line error marks it, a row per chip: the
// bits of cp210x's line status event, of pl2303's UART state, of an FT232R
// packet's line status. An FT232R's break also shows as a framing error, its
// stop bit being low; ftdi_sio takes the break first. 0 for a chip that
// cannot tell (a CH340).
inline constexpr struct {
    usb_chip chip;
    std::uint8_t parity;
    std::uint8_t framing;
    std::uint8_t brk;
} line_error_marks[] = {
    {.chip = usb_chip::cp2102,
     .parity = CP210X_LSR_PARITY,
     .framing = CP210X_LSR_FRAME,
     .brk = CP210X_LSR_BREAK},
    {.chip = usb_chip::pl2303ta,
     .parity = UART_PARITY_ERROR,
     .framing = UART_FRAME_ERROR,
     .brk = UART_BREAK_ERROR},
    {.chip = usb_chip::pl2303g,
     .parity = UART_PARITY_ERROR,
     .framing = UART_FRAME_ERROR,
     .brk = UART_BREAK_ERROR},
    {.chip = usb_chip::ft232r,
     .parity = FTDI_RS_PE,
     .framing = FTDI_RS_FE,
     .brk = FTDI_RS_BI | FTDI_RS_FE},
};

inline std::uint8_t line_error_mark(usb_chip chip, line_error error)
{
    for (const auto &row : line_error_marks)
        if (row.chip == chip)
            return error == line_error::parity    ? row.parity
                   : error == line_error::framing ? row.framing
                                                  : row.brk;
    return 0;
}

// CDC's line coding (cdc_acm's SET_LINE_CODING, pl2303's SET_LINE_REQUEST):
// the rate, then the stop-bit, parity and data-bit codes.
inline constexpr int LINE_CODING_SIZE = 7;
inline constexpr int LINE_CODING_STOP = 4;
inline constexpr int LINE_CODING_PARITY = 5;
inline constexpr int LINE_CODING_DATA = 6;

// The chips' fields are little-endian.
inline unsigned le16(const std::uint8_t *bytes)
{
    return bytes[0] | bytes[1] << 8;
}

inline std::uint32_t le32(const std::uint8_t *bytes)
{
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

inline void put_le16(std::vector<std::uint8_t> &bytes, unsigned value)
{
    bytes.push_back(value & 0xff);
    bytes.push_back(value >> 8 & 0xff);
}

inline void put_le32(std::vector<std::uint8_t> &bytes, std::uint32_t value)
{
    put_le16(bytes, value & 0xffff);
    put_le16(bytes, value >> 16);
}

// The parity and stop-bit codes that CDC's line coding and cp210x's line
// control share: parity 0 to 4 for none, odd, even, mark and space ('?' for
// any other); stop bits 0, 1 and 2 for one, one and a half (15) and two.
struct line_control {
    char parity;
    int stop_bits;
};

inline line_control read_line_control(unsigned parity, unsigned stop)
{
    constexpr char parities[] = "NOEMS";
    return {.parity = parity < 5 ? parities[parity] : '?',
            .stop_bits = stop == 0   ? 1
                         : stop == 1 ? 15
                                     : 2};
}
