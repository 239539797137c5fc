#include "tests/vm/guest/chip_answers.h"

#include <algorithm>
#include <cstring>

namespace
{

control_answer ok(std::vector<std::uint8_t> reply = {})
{
    return {false, std::move(reply)};
}

// ch341: vendor requests to the device.
control_answer answer_ch340(chip_state &s, const usb_ctrlrequest &r, const std::uint8_t *)
{
    const unsigned value = r.wValue;
    const unsigned index = r.wIndex;
    switch (control_request(r.bRequestType, r.bRequest)) {
    case control_request(vendor_from_device, CH341_REQ_READ_VERSION):
        return ok({CH341_VERSION_WITH_LCR, 0x00});
    case control_request(vendor_to_device, CH341_REQ_SERIAL_INIT):
        return ok();
    case control_request(vendor_to_device, CH341_REQ_WRITE_REG):
        s.registers[value & 0xff] = index & 0xff;
        s.registers[value >> 8] = index >> 8;
        return ok();
    case control_request(vendor_from_device, CH341_REQ_READ_REG):
        return ok({s.registers[value & 0xff], s.registers[value >> 8]});
    case control_request(vendor_to_device, CH341_REQ_MODEM_CTRL):
        s.modem_control = ~value & 0xff;
        return ok();
    default:
        return {};
    }
}

// cp210x: requests to the interface, and the vendor request for the part
// number.
control_answer answer_cp2102(chip_state &s, const usb_ctrlrequest &r, const std::uint8_t *data)
{
    const unsigned value = r.wValue;
    constexpr unsigned out = REQTYPE_HOST_TO_INTERFACE;
    constexpr unsigned in = REQTYPE_INTERFACE_TO_HOST;
    switch (control_request(r.bRequestType, r.bRequest)) {
    case control_request(out, CP210X_IFC_ENABLE):
        // Disabling the UART ends event-insertion mode.
        s.enabled = value != 0;
        if (!s.enabled)
            s.event_char = 0;
        return ok();
    case control_request(out, CP210X_SET_BAUDRATE):
        s.baud = le32(data);
        return ok();
    case control_request(in, CP210X_GET_BAUDRATE): {
        std::vector<std::uint8_t> reply;
        put_le32(reply, s.baud);
        return ok(reply);
    }
    case control_request(out, CP210X_SET_LINE_CTL):
        s.line_control = value;
        return ok();
    case control_request(in, CP210X_GET_LINE_CTL): {
        std::vector<std::uint8_t> reply;
        put_le16(reply, s.line_control);
        return ok(reply);
    }
    case control_request(out, CP210X_SET_FLOW):
        std::memcpy(s.flow.data(), data, s.flow.size());
        return ok();
    case control_request(in, CP210X_GET_FLOW):
        return ok({s.flow.begin(), s.flow.end()});
    case control_request(out, CP210X_SET_CHARS):
        std::memcpy(s.chars.data(), data, s.chars.size());
        return ok();
    case control_request(out, CP210X_SET_MHS):
    case control_request(out, CP210X_PURGE):
    case control_request(out, CP210X_SET_BREAK):
        return ok();
    case control_request(in, CP210X_GET_MDMSTS):
        // DTR, RTS, CTS, DSR and DCD up.
        return ok({0xb3});
    case control_request(out, CP210X_EMBED_EVENTS):
        s.event_char = value & 0xff;
        return ok();
    case control_request(in, CP210X_GET_COMM_STATUS):
        // No errors, both queues empty.
        return ok(std::vector<std::uint8_t>(19, 0));
    case control_request(vendor_from_device, CP210X_VENDOR_SPECIFIC):
        // Only the one-byte request: some counterfeit CP2102s answer a
        // two-byte one with a single byte, and the driver then takes the
        // chip for one without event-insertion mode.
        if (value == CP210X_GET_PARTNUM && r.wLength == 1)
            return ok({CP210X_PARTNUM_CP2102});
        return {};
    default:
        return {};
    }
}

// The FT232R's EEPROM word that the driver reads for its CBUS pins' functions
// (TXLED#, RXLED#, TXDEN, PWREN#: none a GPIO), at its word number; the
// rest reads as erased.
constexpr unsigned ft232r_cbus_word = 0x0a;
constexpr unsigned ft232r_cbus_functions = 0x1023;

// ftdi_sio: vendor requests to the device.
control_answer answer_ft232r(chip_state &s, const usb_ctrlrequest &r, const std::uint8_t *)
{
    const unsigned value = r.wValue;
    const unsigned index = r.wIndex;
    switch (control_request(r.bRequestType, r.bRequest)) {
    case control_request(vendor_to_device, FTDI_SIO_RESET_REQUEST):
        // A reset also turns flow control off; both reset and purge drop
        // what the chip held for the host.
        if (value == FTDI_SIO_RESET_SIO)
            s.ftdi_flow = FTDI_SIO_DISABLE_FLOW_CTRL;
        if (value == FTDI_SIO_RESET_SIO || value == FTDI_SIO_RESET_PURGE_RX)
            s.held.clear();
        return ok();
    case control_request(vendor_to_device, FTDI_SIO_SET_MODEM_CTRL_REQUEST): {
        // DTR and RTS in the low byte, each changed only where the high
        // byte's mask says so.
        const unsigned mask = value >> 8 & 0x03;
        s.modem_control = static_cast<std::uint8_t>((s.modem_control & ~mask) | (value & mask));
        return ok();
    }
    case control_request(vendor_to_device, FTDI_SIO_SET_FLOW_CTRL_REQUEST):
        s.ftdi_flow = index & FTDI_SIO_FLOW_MASK;
        return ok();
    case control_request(vendor_to_device, FTDI_SIO_SET_BAUDRATE_REQUEST):
        s.ftdi_divisor = value | (index & 1) << 16;
        return ok();
    case control_request(vendor_to_device, FTDI_SIO_SET_DATA_REQUEST):
        s.ftdi_data = value;
        return ok();
    case control_request(vendor_from_device, FTDI_SIO_GET_MODEM_STATUS_REQUEST):
        return ok({ft232r_modem_status, ft232r_line_status});
    case control_request(vendor_to_device, FTDI_SIO_SET_EVENT_CHAR_REQUEST):
        s.ftdi_event_char = value;
        return ok();
    case control_request(vendor_to_device, FTDI_SIO_SET_ERROR_CHAR):
        s.ftdi_error_char = value;
        return ok();
    case control_request(vendor_to_device, FTDI_SIO_SET_LATENCY_TIMER_REQUEST):
        // The chip counts from 1 ms.
        s.latency_ms = std::max(1U, value & 0xff);
        s.held_changed.notify_all();
        return ok();
    case control_request(vendor_from_device, FTDI_SIO_GET_LATENCY_TIMER_REQUEST):
        return ok({static_cast<std::uint8_t>(s.latency_ms)});
    case control_request(vendor_to_device, FTDI_SIO_SET_BITMODE_REQUEST):
        return ok();
    case control_request(vendor_from_device, FTDI_SIO_READ_PINS_REQUEST):
        return ok({0x00});
    case control_request(vendor_from_device, FTDI_SIO_READ_EEPROM_REQUEST): {
        std::vector<std::uint8_t> word;
        put_le16(word, index == ft232r_cbus_word ? ft232r_cbus_functions : 0xffff);
        return ok(word);
    }
    default:
        return {};
    }
}

// pl2303: vendor registers (the G series with its own request codes), and
// the CDC-style line requests.
control_answer answer_pl2303(chip_state &s, const usb_ctrlrequest &r, const std::uint8_t *data,
                             bool g_series)
{
    const unsigned value = r.wValue;
    const unsigned read_request = g_series ? VENDOR_READ_NREQUEST : VENDOR_READ_REQUEST;
    const unsigned write_request = g_series ? VENDOR_WRITE_NREQUEST : VENDOR_WRITE_REQUEST;
    if (r.bRequestType == VENDOR_READ_REQUEST_TYPE && r.bRequest == read_request)
        // A TA's 0x8080 read answers the driver's probe that tells it from
        // an HX.
        return ok({s.registers[g_series ? value & 0xff : value & ~PL2303_READ_FLAG & 0xff]});
    if (r.bRequestType == VENDOR_WRITE_REQUEST_TYPE && r.bRequest == write_request) {
        s.registers[value & 0xff] = r.wIndex & 0xff;
        return ok();
    }
    switch (control_request(r.bRequestType, r.bRequest)) {
    case control_request(GET_LINE_REQUEST_TYPE, GET_LINE_REQUEST):
        return ok({s.line_coding.begin(), s.line_coding.end()});
    case control_request(SET_LINE_REQUEST_TYPE, SET_LINE_REQUEST):
        std::memcpy(s.line_coding.data(), data, s.line_coding.size());
        return ok();
    case control_request(SET_CONTROL_REQUEST_TYPE, SET_CONTROL_REQUEST):
        s.control_lines = value;
        return ok();
    case control_request(BREAK_REQUEST_TYPE, BREAK_REQUEST):
        return ok();
    default:
        return {};
    }
}

} // namespace

control_answer answer_chip(usb_chip chip, chip_state &s, const usb_ctrlrequest &r,
                           const std::uint8_t *data)
{
    std::lock_guard<std::mutex> hold(s.lock);
    switch (chip) {
    case usb_chip::ch340:
        return answer_ch340(s, r, data);
    case usb_chip::cp2102:
        return answer_cp2102(s, r, data);
    case usb_chip::ft232r:
        return answer_ft232r(s, r, data);
    case usb_chip::pl2303ta:
        return answer_pl2303(s, r, data, false);
    case usb_chip::pl2303g:
        return answer_pl2303(s, r, data, true);
    }
    return {};
}
