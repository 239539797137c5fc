#include "tests/vm/line_trace.h"

#include "tests/vm/usb_chips.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>

namespace
{

enum class request { data, baud, flow };

// The flow control field of FTDI's SET_FLOW_CTRL request, as QEMU traces it.
std::string name_ftdi_flow(int flow)
{
    switch (flow) {
    case 0:
        return "none";
    case 1:
        return "RTS/CTS";
    case 2:
        return "DTR/DSR";
    case 4:
        return "XON/XOFF";
    default:
        return "flow " + std::to_string(flow);
    }
}

// One adapter's record while the trace is read. A driver's set-termios sends
// its requests in one order, each only where the driver wants it, so a
// request whose rank in that order is not above the one before begins the
// next burst. A burst of requests that set nothing the settings record holds
// (FTDI's SET_FLOW_CTRL alone is the driver dropping the modem lines at the
// last close) is not a change of settings.
struct adapter_record {
    line_settings state;
    std::vector<settings_burst> bursts;
    bool gathering = false;
    int last = 0;
    bool has_settings = false;
    double start = 0;
};

void end_burst(adapter_record &record)
{
    if (record.gathering && record.has_settings)
        record.bursts.push_back({record.start, record.state});
    record.gathering = false;
    record.has_settings = false;
}

void add_request(adapter_record &record, int rank, bool sets_line, double time)
{
    if (!record.gathering || rank <= record.last) {
        end_burst(record);
        record.gathering = true;
        record.start = time;
    }
    record.last = rank;
    if (sets_line)
        record.has_settings = true;
}

// FTDI's set-termios: SET_DATA, SET_BAUD, SET_FLOW_CTRL.
void add_ftdi_request(adapter_record &record, request kind, double time)
{
    add_request(record, static_cast<int>(kind), kind != request::flow, time);
}

} // namespace

void PrintTo(const line_settings &settings, std::ostream *os)
{
    *os << describe_line(settings);
}

std::string describe_line(const line_settings &settings)
{
    std::string text = std::to_string(settings.baud) + " baud, " +
                       std::to_string(settings.data_bits) + " data bits, parity " +
                       settings.parity + ", ";
    if (settings.stop_bits == 15)
        text += "1.5 stop bits";
    else
        text += std::to_string(settings.stop_bits) +
                (settings.stop_bits == 1 ? " stop bit" : " stop bits");
    if (settings.flow == "none")
        text += ", no flow control";
    else if (!settings.flow.empty())
        text += ", " + settings.flow + " flow control";
    return text;
}

std::map<std::string, std::vector<settings_burst>> read_ftdi_bursts(const std::string &trace)
{
    // The trace names a device by its USB address, which for xHCI is the slot
    // the controller gave it; slots are handed out again at each enumeration.
    std::map<int, std::string> slot_ports;
    std::map<std::string, adapter_record> records;

    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        double time = 0;
        char event[64] = {};
        int consumed = 0;
        if (std::sscanf(line.c_str(), "%*d@%lf:%63s %n", &time, event, &consumed) < 2)
            continue;
        const char *rest = line.c_str() + consumed;
        const std::string name = event;

        if (name == "usb_xhci_slot_address") {
            int slot = 0;
            char port[32] = {};
            if (std::sscanf(rest, "slotid %d, port %31s", &slot, port) == 2)
                slot_ports[slot] = port;
            continue;
        }

        int bus = 0;
        int address = 0;
        int fields = 0;
        if (std::sscanf(rest, "dev %d:%d %n", &bus, &address, &fields) < 2)
            continue;
        auto port = slot_ports.find(address);
        if (port == slot_ports.end())
            continue;
        adapter_record &record = records[port->second];
        const char *values = rest + fields;

        char parity = 0;
        int data_bits = 0;
        int stop_bits = 0;
        int baud = 0;
        int flow = 0;
        if (name == "usb_serial_set_data" &&
            std::sscanf(values, "parity %c, data bits %d, stop bits %d", &parity, &data_bits,
                        &stop_bits) == 3) {
            add_ftdi_request(record, request::data, time);
            record.state.parity = parity;
            record.state.data_bits = data_bits;
            record.state.stop_bits = stop_bits;
        } else if (name == "usb_serial_set_baud" &&
                   std::sscanf(values, "baud rate %d", &baud) == 1) {
            add_ftdi_request(record, request::baud, time);
            record.state.baud = baud;
        } else if (name == "usb_serial_set_flow_control" &&
                   std::sscanf(values, "flow control %d", &flow) == 1) {
            add_ftdi_request(record, request::flow, time);
            record.state.flow = name_ftdi_flow(flow);
        }
        // The XON/XOFF characters come with their flow control request and
        // change nothing that is checked here.
    }

    std::map<std::string, std::vector<settings_burst>> bursts;
    for (auto &[port, record] : records) {
        end_burst(record);
        bursts[port] = record.bursts;
    }
    return bursts;
}

namespace
{

// One event of usbmon's read() interface: the 48-byte header, then len_cap
// bytes of data. The header: id (8 bytes), type ('S' submit, 'C' complete),
// transfer type (0 iso, 1 interrupt, 2 control, 3 bulk), endpoint (bit 7: IN),
// device, bus (2), setup flag (0: setup captured), data flag, seconds (8),
// microseconds (4), status (4), length (4), len_cap (4), the setup packet (8).
struct usbmon_event {
    char type = 0;
    int transfer = 0;
    int endpoint = 0;
    int device = 0;
    int bus = 0;
    bool has_setup = false;
    double time = 0;
    const unsigned char *setup = nullptr;
    const unsigned char *data = nullptr;
    std::size_t length = 0;
};

constexpr int usbmon_control = 2;
constexpr int usbmon_bulk = 3;

template <typename Visit> void read_usbmon(const std::string &usbmon, Visit visit)
{
    constexpr std::size_t header_size = 48;
    std::size_t at = 0;
    while (at + header_size <= usbmon.size()) {
        const unsigned char *header = reinterpret_cast<const unsigned char *>(&usbmon[at]);
        std::int64_t seconds = 0;
        std::int32_t microseconds = 0;
        std::uint32_t captured = 0;
        std::uint16_t bus = 0;
        std::memcpy(&bus, header + 12, sizeof bus);
        std::memcpy(&seconds, header + 16, sizeof seconds);
        std::memcpy(&microseconds, header + 24, sizeof microseconds);
        std::memcpy(&captured, header + 36, sizeof captured);
        if (at + header_size + captured > usbmon.size())
            break;
        usbmon_event event;
        event.type = static_cast<char>(header[8]);
        event.transfer = header[9];
        event.endpoint = header[10];
        event.device = header[11];
        event.bus = bus;
        event.has_setup = header[14] == 0;
        event.time = static_cast<double>(seconds) + microseconds / 1e6;
        event.setup = header + 40;
        event.data = header + header_size;
        event.length = captured;
        at += header_size + captured;
        visit(event);
    }
}

// A chip that divides a clock reaches a standard rate only nearly (ch341
// makes 38461 of 38400): the standard rate within 2 %, else the chip's own.
int nearest_standard_rate(double rate)
{
    static const int standard[] = {50,     75,      110,     134,     150,     200,     300,
                                   600,    1200,    1800,    2400,    4800,    9600,    19200,
                                   38400,  57600,   115200,  230400,  460800,  500000,  576000,
                                   921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000};
    for (int candidate : standard)
        if (rate > candidate * 0.98 && rate < candidate * 1.02)
            return candidate;
    return static_cast<int>(rate);
}

// CDC's line coding, also pl2303's SET_LINE_REQUEST: the rate
// (little-endian), then the stop-bit, parity and data-bit codes. pl2303 sends
// a rate its chip lacks as a divisor, marked by bit 31; that form is not
// decoded and shows as a rate no test expects.
void read_line_coding(const unsigned char *coding, line_settings &settings)
{
    settings.baud = static_cast<int>(le32(coding));
    const line_control line =
        read_line_control(coding[LINE_CODING_PARITY], coding[LINE_CODING_STOP]);
    settings.parity = line.parity;
    settings.stop_bits = line.stop_bits;
    settings.data_bits = coding[LINE_CODING_DATA];
}

// ch341's line lives in its registers: the rate in the prescaler and divisor,
// the rest in the LCR.
void read_ch341_registers(const std::uint8_t *registers, line_settings &settings)
{
    const int prescaler = registers[CH341_REG_PRESCALER];
    const int ps = prescaler & 3;
    const int fact = prescaler >> 2 & 1;
    const int divisor = 256 - registers[CH341_REG_DIVISOR];
    const int exponent = 12 - 3 * ps - fact;
    if (divisor > 0 && exponent >= 0)
        settings.baud = nearest_standard_rate(48e6 / ((1 << exponent) * divisor));
    const unsigned lcr = registers[CH341_REG_LCR];
    settings.data_bits = 5 + static_cast<int>(lcr & CH341_LCR_CS_MASK);
    if (!(lcr & CH341_LCR_ENABLE_PAR))
        settings.parity = 'N';
    else if (lcr & CH341_LCR_MARK_SPACE)
        settings.parity = lcr & CH341_LCR_PAR_EVEN ? 'S' : 'M';
    else
        settings.parity = lcr & CH341_LCR_PAR_EVEN ? 'E' : 'O';
    settings.stop_bits = lcr & CH341_LCR_STOP_BITS_2 ? 2 : 1;
}

// cp210x's SET_LINE_CTL: data bits, parity and stop bits in one word.
void read_cp210x_line(unsigned value, line_settings &settings)
{
    settings.data_bits = static_cast<int>(value >> BITS_DATA_SHIFT & BITS_FIELD_MASK);
    const line_control line = read_line_control(value >> BITS_PARITY_SHIFT & BITS_FIELD_MASK,
                                                value >> BITS_STOP_SHIFT & BITS_FIELD_MASK);
    settings.parity = line.parity;
    settings.stop_bits = line.stop_bits;
}

// cp210x's SET_FLOW: the control handshake word and the flow replace word.
std::string read_cp210x_flow(const unsigned char *flow)
{
    const std::uint32_t handshake = le32(flow);
    const std::uint32_t replace = le32(flow + 4);
    if (handshake & CP210X_SERIAL_CTS_HANDSHAKE)
        return "RTS/CTS";
    if (handshake & CP210X_SERIAL_DSR_HANDSHAKE)
        return "DTR/DSR";
    if (replace & (CP210X_SERIAL_AUTO_TRANSMIT | CP210X_SERIAL_AUTO_RECEIVE))
        return "XON/XOFF";
    return "none";
}

// ftdi_sio's divisor of an FT232R's 3 MHz clock, a whole part and eighths
// (0 and 1 stand for 1 and 1.5), read back as the rate it makes: 38400 baud
// only from the divisor 78.125 itself.
int read_ftdi_rate(unsigned value, unsigned index)
{
    const unsigned divisor = value | (index & 1) << 16;
    const unsigned code = divisor >> FTDI_DIVISOR_CODE_SHIFT & 0x7;
    unsigned eighths = (divisor & FTDI_DIVISOR_WHOLE_MASK) * 8 + ftdi_divisor_eighths[code];
    if (divisor == 0)
        eighths = 8;
    else if (divisor == 1)
        eighths = 12;
    return static_cast<int>((FTDI_232BM_CLOCK * 8ULL + eighths / 2) / eighths);
}

// ftdi_sio's SET_DATA: data bits, parity and stop bits in one word.
void read_ftdi_data(unsigned value, line_settings &settings)
{
    settings.data_bits = static_cast<int>(value & FTDI_SIO_SET_DATA_BITS_MASK);
    const line_control line = read_line_control(
        value >> FTDI_SIO_SET_DATA_PARITY_SHIFT & FTDI_SIO_SET_DATA_PARITY_MASK,
        value >> FTDI_SIO_SET_DATA_STOP_BITS_SHIFT & FTDI_SIO_SET_DATA_STOP_BITS_MASK);
    settings.parity = line.parity;
    settings.stop_bits = line.stop_bits;
}

// ftdi_sio's SET_FLOW_CTRL protocol.
std::string read_ftdi_flow(unsigned index)
{
    switch (index & FTDI_SIO_FLOW_MASK) {
    case FTDI_SIO_DISABLE_FLOW_CTRL:
        return "none";
    case FTDI_SIO_RTS_CTS_HS:
        return "RTS/CTS";
    case FTDI_SIO_DTR_DSR_HS:
        return "DTR/DSR";
    case FTDI_SIO_XON_XOFF_HS:
        return "XON/XOFF";
    default:
        return "flow " + std::to_string((index & FTDI_SIO_FLOW_MASK) >> 8);
    }
}

// pl2303's flow control register, a TA's or a G series'.
std::string read_pl2303_flow(unsigned value, bool g_series)
{
    if (g_series) {
        switch (value & PL2303_HXN_FLOWCTRL_MASK) {
        case PL2303_HXN_FLOWCTRL_NONE:
            return "none";
        case PL2303_HXN_FLOWCTRL_RTS_CTS:
            return "RTS/CTS";
        case PL2303_HXN_FLOWCTRL_XON_XOFF:
            return "XON/XOFF";
        default:
            return "flow " + std::to_string(value & PL2303_HXN_FLOWCTRL_MASK);
        }
    }
    switch (value & PL2303_FLOWCTRL_MASK) {
    case PL2303_FLOWCTRL_NONE:
        return "none";
    case PL2303_FLOWCTRL_RTS_CTS_LEGACY:
    case PL2303_FLOWCTRL_RTS_CTS:
        return "RTS/CTS";
    case PL2303_FLOWCTRL_XON_XOFF:
        return "XON/XOFF";
    default:
        return "flow " + std::to_string(value & PL2303_FLOWCTRL_MASK);
    }
}

// One gadget's record while usbmon's events are read.
struct usb_record {
    adapter_record adapter;
    std::uint8_t registers[256] = {};
    std::vector<sent_byte> sent;
    std::vector<timer_setting> timers;
};

// Each driver's set-termios sends its requests in one order, given here as
// ranks, so that add_request() can tell where a burst begins.
enum class acm_rank { line_coding };
enum class ch341_rank { rate, line_control };
enum class cp210x_rank { rate, line_control, flow };
enum class pl2303_rank { line, flow };

template <typename Rank>
void add_usb_request(adapter_record &a, Rank rank, bool sets_line, double time)
{
    add_request(a, static_cast<int>(rank), sets_line, time);
}

// One control request to the chip, submitted with its data: what it changes.
void decode_request(usb_driver driver, usb_record &record, const usbmon_event &event)
{
    const unsigned char *setup = event.setup;
    const unsigned request = control_request(setup[0], setup[1]);
    const unsigned value = le16(setup + 2);
    const unsigned index = le16(setup + 4);
    adapter_record &a = record.adapter;
    switch (driver) {
    case usb_driver::cdc_acm:
        // cdc_acm carries no flow control setting.
        if (request == control_request(class_to_interface, USB_CDC_REQ_SET_LINE_CODING) &&
            event.length == LINE_CODING_SIZE) {
            add_usb_request(a, acm_rank::line_coding, true, event.time);
            read_line_coding(event.data, a.state);
        }
        break;
    case usb_driver::ch341:
        // Two registers at a time: the rate first, then the line control
        // (with LCR2 always 0).
        if (request == control_request(vendor_to_device, CH341_REQ_WRITE_REG)) {
            record.registers[value & 0xff] = index & 0xff;
            record.registers[value >> 8] = index >> 8 & 0xff;
            if (value == (CH341_REG_DIVISOR << 8 | CH341_REG_PRESCALER))
                add_usb_request(a, ch341_rank::rate, true, event.time);
            else if (value == (CH341_REG_LCR2 << 8 | CH341_REG_LCR))
                add_usb_request(a, ch341_rank::line_control, true, event.time);
            read_ch341_registers(record.registers, a.state);
        }
        break;
    case usb_driver::cp210x:
        // The rate, the line control, the flow control, in that order.
        if (request == control_request(REQTYPE_HOST_TO_INTERFACE, CP210X_SET_BAUDRATE) &&
            event.length == CP210X_BAUDRATE_SIZE) {
            add_usb_request(a, cp210x_rank::rate, true, event.time);
            a.state.baud = static_cast<int>(le32(event.data));
        } else if (request == control_request(REQTYPE_HOST_TO_INTERFACE, CP210X_SET_LINE_CTL)) {
            add_usb_request(a, cp210x_rank::line_control, true, event.time);
            read_cp210x_line(value, a.state);
        } else if (request == control_request(REQTYPE_HOST_TO_INTERFACE, CP210X_SET_FLOW) &&
                   event.length == CP210X_FLOW_SIZE) {
            add_usb_request(a, cp210x_rank::flow, true, event.time);
            a.state.flow = read_cp210x_flow(event.data);
        }
        break;
    case usb_driver::ftdi_sio:
        // The data format (skipped where only the rate changes), the
        // divisor, the flow control. The driver also sends the flow control
        // alone where nothing but iflag changed, and off at the last close,
        // which is the modem lines going down: such a burst sets no line.
        if (request == control_request(vendor_to_device, FTDI_SIO_SET_DATA_REQUEST)) {
            add_request(a, 0, true, event.time);
            read_ftdi_data(value, a.state);
        } else if (request == control_request(vendor_to_device, FTDI_SIO_SET_BAUDRATE_REQUEST)) {
            add_request(a, 1, true, event.time);
            a.state.baud = read_ftdi_rate(value, index);
        } else if (request == control_request(vendor_to_device, FTDI_SIO_SET_FLOW_CTRL_REQUEST)) {
            add_request(a, 2, false, event.time);
            a.state.flow = read_ftdi_flow(index);
        } else if (request ==
                   control_request(vendor_to_device, FTDI_SIO_SET_LATENCY_TIMER_REQUEST)) {
            // No set-termios: the driver writes it at its probe, for the
            // sysfs file and for the port's low-latency flag.
            record.timers.push_back({event.time, static_cast<int>(value & 0xff)});
        }
        break;
    case usb_driver::pl2303: {
        // The line request, then the flow control register. The driver's
        // start-up writes that register alone, which is no set-termios.
        const bool ta_flow =
            request == control_request(VENDOR_WRITE_REQUEST_TYPE, VENDOR_WRITE_REQUEST) &&
            value == PL2303_FLOWCTRL_REG;
        const bool g_flow =
            request == control_request(VENDOR_WRITE_REQUEST_TYPE, VENDOR_WRITE_NREQUEST) &&
            value == PL2303_HXN_FLOWCTRL_REG;
        if (request == control_request(SET_LINE_REQUEST_TYPE, SET_LINE_REQUEST) &&
            event.length == LINE_CODING_SIZE) {
            add_usb_request(a, pl2303_rank::line, true, event.time);
            read_line_coding(event.data, a.state);
        } else if (ta_flow || g_flow) {
            add_usb_request(a, pl2303_rank::flow, false, event.time);
            a.state.flow = read_pl2303_flow(index, g_flow);
        }
        break;
    }
    }
}

} // namespace

std::map<usb_place, usb_line_record> read_usb_line_records(const std::string &usbmon,
                                                           usb_driver driver)
{
    std::map<usb_place, usb_record> records;
    read_usbmon(usbmon, [&](const usbmon_event &event) {
        if (event.type != 'S')
            return;
        usb_record &record = records[{.bus = event.bus, .device = event.device}];
        if (event.transfer == usbmon_control && event.has_setup)
            decode_request(driver, record, event);
        else if (event.transfer == usbmon_bulk && !(event.endpoint & USB_DIR_IN))
            for (std::size_t i = 0; i < event.length; ++i)
                record.sent.push_back({event.time, event.data[i], record.adapter.state,
                                       record.timers.empty() ? -1 : record.timers.back().ms});
    });

    // The root hubs, and devices that only enumerated, have no record.
    std::map<usb_place, usb_line_record> lines;
    for (auto &[place, record] : records) {
        end_burst(record.adapter);
        if (!record.adapter.bursts.empty() || !record.sent.empty())
            lines[place] = {record.adapter.bursts, record.sent, record.timers};
    }
    return lines;
}

std::optional<port_use> read_port_use(const std::vector<settings_burst> &bursts)
{
    if (bursts.size() < 3)
        return std::nullopt;
    const std::size_t last = bursts.size() - 1;
    port_use use;
    use.before = bursts[last - 2].settings;
    use.working = bursts[last - 1].settings;
    use.restored = bursts[last].settings;
    use.working_time = bursts[last - 1].time;
    use.restore_time = bursts[last].time;
    return use;
}
