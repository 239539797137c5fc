#include "tests/vm/line_trace.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>

namespace
{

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

// One adapter's record while the trace is read. A set-termios sends SET_DATA,
// SET_BAUD and SET_FLOW_CTRL in that order, each only where the driver wants
// it, so a request that does not come later in that order than the one before
// begins the next burst. A burst of SET_FLOW_CTRL alone is the driver dropping
// the modem lines at the last close, not a change of settings.
enum class request { data, baud, flow };

struct adapter_record {
    line_settings state;
    std::vector<settings_burst> bursts;
    bool gathering = false;
    request last = request::data;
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

void add_request(adapter_record &record, request kind, double time)
{
    if (!record.gathering || kind <= record.last) {
        end_burst(record);
        record.gathering = true;
        record.start = time;
    }
    record.last = kind;
    if (kind != request::flow)
        record.has_settings = true;
}

} // namespace

void PrintTo(const line_settings &settings, std::ostream *os)
{
    *os << describe_settings(settings);
}

std::string describe_settings(const line_settings &settings)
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
            add_request(record, request::data, time);
            record.state.parity = parity;
            record.state.data_bits = data_bits;
            record.state.stop_bits = stop_bits;
        } else if (name == "usb_serial_set_baud" &&
                   std::sscanf(values, "baud rate %d", &baud) == 1) {
            add_request(record, request::baud, time);
            record.state.baud = baud;
        } else if (name == "usb_serial_set_flow_control" &&
                   std::sscanf(values, "flow control %d", &flow) == 1) {
            add_request(record, request::flow, time);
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

std::vector<settings_burst> read_acm_bursts(const std::string &usbmon)
{
    // Each event is the 48-byte header of usbmon's read() interface, then
    // len_cap bytes of data. The header: id (8 bytes), type ('S' submit,
    // 'C' complete), transfer type (2 control), endpoint, device, bus (2),
    // setup flag (0: setup captured), data flag, seconds (8), microseconds
    // (4), status (4), length (4), len_cap (4), the setup packet (8).
    constexpr std::size_t header_size = 48;
    std::vector<settings_burst> bursts;
    std::size_t at = 0;
    while (at + header_size <= usbmon.size()) {
        const unsigned char *header = reinterpret_cast<const unsigned char *>(&usbmon[at]);
        std::int64_t seconds = 0;
        std::int32_t microseconds = 0;
        std::uint32_t captured = 0;
        std::memcpy(&seconds, header + 16, sizeof seconds);
        std::memcpy(&microseconds, header + 24, sizeof microseconds);
        std::memcpy(&captured, header + 36, sizeof captured);
        const unsigned char *setup = header + 40;
        const unsigned char *coding = header + header_size;
        if (at + header_size + captured > usbmon.size())
            break;
        at += header_size + captured;

        // Class request SET_LINE_CODING: the rate (little-endian), stop bits,
        // parity and data bits.
        bool set_line_coding = header[8] == 'S' && header[9] == 2 && header[14] == 0 &&
                               setup[0] == 0x21 && setup[1] == 0x20;
        if (!set_line_coding || captured != 7)
            continue;
        settings_burst burst;
        burst.time = static_cast<double>(seconds) + microseconds / 1e6;
        burst.settings.baud = coding[0] | coding[1] << 8 | coding[2] << 16 | coding[3] << 24;
        burst.settings.stop_bits = coding[4] == 0 ? 1 : coding[4] == 1 ? 15 : 2;
        const char parities[] = "NOEMS";
        burst.settings.parity = coding[5] < 5 ? parities[coding[5]] : '?';
        burst.settings.data_bits = coding[6];
        bursts.push_back(burst);
    }
    return bursts;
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
