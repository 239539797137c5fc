// chip-player: a CH340, CP2102, FT232R or PL2303 on a USB gadget, or the
// relay of the g_serial gadget's tty, for the vm tier.
//
//   chip-player ch340|cp2102|ft232r|pl2303ta|pl2303g N TTY [--line-error KIND:K]
//               [--pace K:US] [--line-pace US] [--unplug-after K]
//   chip-player g_serial 0 TTY [--line-error break:K]
//   chip-player cp2102|ft232r N cable:PEER
//   chip-player low-latency TTY
//   chip-player usbmon-ring FD
//
// low-latency TTY: sets the low-latency flag of the port TTY (a driver's,
// not a chip's) and ends, as a udev rule or setserial leaves a port.
// usbmon-ring FD: gives the usbmon binary reader open on descriptor FD its
// largest buffer and ends. An FT232R sends its status on bulk IN at every
// tick of its latency timer, a thousand times a second at 1 ms: the default
// buffer would fill within a run, and usbmon drops what comes after.
//
// A test fixture of the vm tier, run by the guest's init. It makes configfs
// gadget N with the chip's identity on dummy_hcd's controller N, answers the
// chip's control requests from one register/line state, and moves the bulk
// data byte for byte between the kernel's driver and TTY (a 16550 whose other
// end is zuvo-sim on the host), framing bulk IN as the chip does. It never
// judges a run: the tests read what the driver sent from usbmon. With
// g_serial it only relays: the g_serial gadget's own tty (ttyGS0) to TTY and
// back, once both are open and raw (it then makes /tmp/g_serial-ready).
//
// cable:PEER in place of TTY: the chip's UART is joined to chip PEER's by a
// null-modem cable (two FIFOs under /tmp); each byte arrives with the parity
// or framing error that the two ends' line settings make (tests/vm/guest/cable.h).
// --line-error KIND:K: the K'th byte (from 0) that TTY delivers arrives as if
// received with a parity or framing error (KIND parity, framing), or a break
// comes in its place (break, a zero byte as a UART receives one), reported
// the way the chip reports it; g_serial's gadget sends a break as its serial
// state. A 16550 emulated by QEMU never flags a line error, so the fixture
// does.
// --pace K:US: the first K bytes from TTY go on bulk IN one transfer each, US
// microseconds apart, as a chip passes on bytes as they come off its line
// (the 16550's relay from the host brings them in bursts).
// --line-pace US: every byte from TTY reaches the chip US microseconds after
// the one before, as off a line at that pace, and goes on as the chip sends
// what it received: a CH340, CP2102 or PL2303 at once, an FT232R once its
// latency timer runs out.
// --unplug-after K: once K bytes from TTY went on bulk IN, the cable is
// pulled (the gadget leaves its controller) and, a moment later, plugged in
// again; what TTY delivers meanwhile and after is lost. The guest's uptime
// at the pull goes to /tmp/unplugged-N.
//
// An FT232R holds what its line brings and sends it, after the two status
// bytes, when its latency timer runs out or 62 bytes fill a packet, and sends
// the status bytes alone every period when it holds nothing. A byte with a
// line error goes in a packet of its own, whose line status says so; so does
// each of the bytes that --pace passes on one at a time.
#include "tests/vm/guest/cable_join.h"
#include "tests/vm/usb_chips.h"

#include <linux/serial.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// What an endpoint is for; FunctionFS numbers the endpoint files ep1, ep2, ...
// in the order of the descriptors.
enum class role { bulk_in, bulk_out, interrupt };

struct endpoint {
    role use;
    std::uint8_t address;
    std::uint16_t size;
};

// What makes the kernel bind the chip's own driver: the identity, and one
// vendor-class interface with the chip's endpoints.
struct identity {
    usb_chip kind;
    std::uint16_t vendor;
    std::uint16_t product;
    std::uint16_t device_release;
    std::vector<endpoint> endpoints;
};

const identity identities[] = {
    {.kind = usb_chip::ch340,
     .vendor = 0x1a86,
     .product = 0x7523,
     .device_release = 0x0254,
     .endpoints = {{.use = role::bulk_in, .address = 0x82, .size = 32},
                   {.use = role::bulk_out, .address = 0x02, .size = 32},
                   {.use = role::interrupt, .address = 0x81, .size = 8}}},
    {.kind = usb_chip::cp2102,
     .vendor = 0x10c4,
     .product = 0xea60,
     .device_release = 0x0100,
     .endpoints = {{.use = role::bulk_in, .address = 0x81, .size = 64},
                   {.use = role::bulk_out, .address = 0x01, .size = 64}}},
    // ftdi_sio tells an FT232R by its bcdDevice.
    {.kind = usb_chip::ft232r,
     .vendor = 0x0403,
     .product = 0x6001,
     .device_release = 0x0600,
     .endpoints = {{.use = role::bulk_in, .address = 0x81, .size = FTDI_PACKET_SIZE},
                   {.use = role::bulk_out, .address = 0x02, .size = FTDI_PACKET_SIZE}}},
    // Told apart by their bcdDevice (and bcdUSB 2.00, which every gadget has).
    {.kind = usb_chip::pl2303ta,
     .vendor = 0x067b,
     .product = 0x2303,
     .device_release = 0x0300,
     .endpoints = {{.use = role::interrupt, .address = 0x81, .size = 10},
                   {.use = role::bulk_out, .address = 0x02, .size = 64},
                   {.use = role::bulk_in, .address = 0x83, .size = 64}}},
    {.kind = usb_chip::pl2303g,
     .vendor = 0x067b,
     .product = 0x2303,
     .device_release = 0x0400,
     .endpoints = {{.use = role::interrupt, .address = 0x81, .size = 10},
                   {.use = role::bulk_out, .address = 0x02, .size = 64},
                   {.use = role::bulk_in, .address = 0x83, .size = 64}}},
};

std::uint8_t attributes_of(const endpoint &ep)
{
    return ep.use == role::interrupt ? USB_ENDPOINT_XFER_INT : USB_ENDPOINT_XFER_BULK;
}

// The endpoint file's index for a role; -1 when the chip has no such endpoint.
int index_of(const identity &id, role use)
{
    for (std::size_t i = 0; i < id.endpoints.size(); ++i)
        if (id.endpoints[i].use == use)
            return static_cast<int>(i);
    return -1;
}

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "chip-player: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void write_to(const std::string &path, int flags, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        die("cannot write " + path);
    (void)close(fd);
}

// To a file that exists (configfs, sysfs).
void write_text(const std::string &path, const std::string &text)
{
    write_to(path, 0, text);
}

// A file of its own.
void write_whole(const std::string &path, const std::string &text)
{
    write_to(path, O_CREAT | O_TRUNC, text);
}

std::string hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// Full-speed descriptors only: the chips are full-speed devices, and
// dummy_hcd is loaded full-speed to match.
std::vector<std::uint8_t> descriptors(const identity &id)
{
    std::vector<std::uint8_t> body = {9,
                                      USB_DT_INTERFACE,
                                      0,
                                      0,
                                      static_cast<std::uint8_t>(id.endpoints.size()),
                                      USB_CLASS_VENDOR_SPEC,
                                      0,
                                      0,
                                      0};
    for (const endpoint &ep : id.endpoints) {
        body.insert(body.end(), {7, USB_DT_ENDPOINT, ep.address, attributes_of(ep)});
        put_le16(body, ep.size);
        // Interrupt endpoints are polled every frame.
        body.push_back(ep.use == role::interrupt ? 1 : 0);
    }
    std::vector<std::uint8_t> all;
    put_le32(all, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    put_le32(all, 16 + body.size());
    // Vendor requests to the device (ch341's, pl2303's) reach the function
    // only with ALL_CTRL_RECIP.
    put_le32(all, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_ALL_CTRL_RECIP);
    put_le32(all, 1 + id.endpoints.size());
    all.insert(all.end(), body.begin(), body.end());
    return all;
}

std::vector<std::uint8_t> no_strings()
{
    std::vector<std::uint8_t> all;
    put_le32(all, FUNCTIONFS_STRINGS_MAGIC);
    put_le32(all, 16);
    put_le32(all, 0);
    put_le32(all, 0);
    return all;
}

// A byte the FT232R received, with the line status bits it came with; a byte
// marked alone goes in a packet of its own as soon as it is there.
struct held_byte {
    std::uint8_t byte;
    std::uint8_t line_errors;
    bool alone;
};

// The chip's state as its driver set it, shared by the control and data
// threads.
struct chip_state {
    std::mutex lock;
    // ch341: registers by number; pl2303: vendor registers by number.
    std::array<std::uint8_t, 256> registers{};
    // ch341, ftdi_sio: DTR and RTS
    std::uint8_t modem_control = 0;
    // cp210x
    bool enabled = false;
    std::uint8_t event_char = 0; // 0: event-insertion mode off
    std::uint32_t baud = 9600;
    std::uint16_t line_control = BITS_DATA_8;
    std::array<std::uint8_t, CP210X_FLOW_SIZE> flow{};
    std::array<std::uint8_t, 6> chars{};
    // pl2303
    std::array<std::uint8_t, LINE_CODING_SIZE> line_coding = {0x80, 0x25, 0, 0, 0, 0, 8};
    std::uint16_t control_lines = 0;
    // ftdi_sio: the line as the driver set it (9600 8N1 at power-up), the
    // latency timer, and the bytes the chip holds for bulk IN.
    std::uint32_t ftdi_divisor = 0x4138;
    std::uint16_t ftdi_data = 8;
    std::uint16_t ftdi_flow = FTDI_SIO_DISABLE_FLOW_CTRL;
    std::uint16_t ftdi_event_char = 0;
    std::uint16_t ftdi_error_char = 0;
    unsigned latency_ms = FTDI_DEFAULT_LATENCY_MS;
    std::deque<held_byte> held;
    std::condition_variable held_changed;
};

// What one control request got: the reply (IN), or acceptance (OUT).
struct control_answer {
    bool stall = true;
    std::vector<std::uint8_t> reply;
};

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

// An FT232R's modem status (CTS, DSR and DCD up; bit 0 is always set) and its
// line status with the transmitter empty, as every bulk IN packet and the
// modem status request give them.
constexpr std::uint8_t ft232r_modem_status = 0x01 | FTDI_RS0_CTS | FTDI_RS0_DSR | FTDI_RS0_RLSD;
constexpr std::uint8_t ft232r_line_status = FTDI_RS_THRE | FTDI_RS_TEMT;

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

control_answer answer(player &p, const usb_ctrlrequest &r, const std::uint8_t *data)
{
    std::lock_guard<std::mutex> hold(p.state.lock);
    switch (p.id->kind) {
    case usb_chip::ch340:
        return answer_ch340(p.state, r, data);
    case usb_chip::cp2102:
        return answer_cp2102(p.state, r, data);
    case usb_chip::ft232r:
        return answer_ft232r(p.state, r, data);
    case usb_chip::pl2303ta:
        return answer_pl2303(p.state, r, data, false);
    case usb_chip::pl2303g:
        return answer_pl2303(p.state, r, data, true);
    }
    return {};
}

uart_line own_line(player &p)
{
    std::lock_guard<std::mutex> hold(p.state.lock);
    if (p.id->kind == usb_chip::ft232r)
        return ft232r_line(p.state.ftdi_divisor, p.state.ftdi_data);
    return cp2102_line(p.state.baud, p.state.line_control);
}

void publish_own_line(player &p)
{
    publish_line(p.n, own_line(p));
}

// ep0: the driver's control requests, one at a time.
void serve_control(player &p)
{
    for (;;) {
        usb_functionfs_event event;
        ssize_t got = read(p.ep0, &event, sizeof event);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != sizeof event)
            die("reading ep0");
        if (event.type != FUNCTIONFS_SETUP)
            continue;
        const usb_ctrlrequest &r = event.u.setup;
        std::vector<std::uint8_t> data;
        const bool in = r.bRequestType & USB_DIR_IN;
        if (!in && r.wLength > 0) {
            // FunctionFS ends the request once its data stage is read, so
            // such a request is always accepted.
            data.resize(r.wLength);
            if (read(p.ep0, data.data(), data.size()) < 0)
                continue;
        }
        // The answers copy fixed-size blocks; a shorter data stage reads as
        // zeros beyond its end.
        data.resize(std::max<std::size_t>(data.size(), 16));
        control_answer a = answer(p, r, data.data());
        if (p.cable_peer >= 0)
            publish_own_line(p);
        if (a.stall) {
            // A transfer in the wrong direction is FunctionFS's stall.
            if (in)
                (void)read(p.ep0, nullptr, 0);
            else if (r.wLength == 0)
                (void)write(p.ep0, nullptr, 0);
            continue;
        }
        if (in) {
            a.reply.resize(std::min<std::size_t>(a.reply.size(), r.wLength));
            (void)write(p.ep0, a.reply.data(), a.reply.size());
        } else if (r.wLength == 0) {
            // The status stage of a request without data.
            (void)read(p.ep0, nullptr, 0);
        }
    }
}

void write_all(int fd, const std::uint8_t *bytes, std::size_t count, const char *what)
{
    while (count > 0) {
        ssize_t done = write(fd, bytes, count);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            die(what);
        bytes += done;
        count -= static_cast<std::size_t>(done);
    }
}

// When a byte that came now is off a line at the given pace: a byte's time
// after it came, or after the byte before it, whichever is later.
std::chrono::steady_clock::time_point off_the_line(std::chrono::steady_clock::time_point &last,
                                                   std::chrono::microseconds pace)
{
    last = std::max(last, std::chrono::steady_clock::now()) + pace;
    return last;
}

// Bulk OUT to the UART, as it comes (at the line's pace with --line-pace).
void relay_out(player &p)
{
    std::uint8_t bytes[512];
    auto last = std::chrono::steady_clock::now();
    for (;;) {
        ssize_t got = read(p.bulk_out, bytes, sizeof bytes);
        if (got < 0 && (errno == EINTR || errno == ESHUTDOWN))
            continue;
        if (got < 0)
            die("reading bulk OUT");
        if (p.line_pace.count() == 0) {
            write_all(p.tty_out, bytes, static_cast<std::size_t>(got), "writing the UART");
            continue;
        }
        for (ssize_t i = 0; i < got; ++i) {
            std::this_thread::sleep_until(off_the_line(last, p.line_pace));
            write_all(p.tty_out, &bytes[i], 1, "writing the UART");
        }
    }
}

// What the chip receives for a byte with a line error: the byte
// itself, or for a break a zero byte as a UART receives in its place.
std::uint8_t received_byte(line_error error, std::uint8_t byte)
{
    return error == line_error::brk ? 0 : byte;
}

std::uint8_t cp210x_lsr(line_error error)
{
    switch (error) {
    case line_error::parity:
        return CP210X_LSR_PARITY;
    case line_error::framing:
        return CP210X_LSR_FRAME;
    case line_error::brk:
        return CP210X_LSR_BREAK;
    }
    return 0;
}

std::uint8_t pl2303_uart_state(line_error error)
{
    switch (error) {
    case line_error::parity:
        return UART_PARITY_ERROR;
    case line_error::framing:
        return UART_FRAME_ERROR;
    case line_error::brk:
        return UART_BREAK_ERROR;
    }
    return 0;
}

// One received byte with a line error, as the chip tells its driver.
void send_line_error(player &p, std::uint8_t byte, line_error error)
{
    std::uint8_t escape = 0;
    {
        std::lock_guard<std::mutex> hold(p.state.lock);
        escape = p.state.event_char;
    }
    const std::uint8_t received = received_byte(error, byte);
    switch (p.id->kind) {
    case usb_chip::cp2102:
        if (escape != 0) {
            // Event-insertion mode: the line status with its error bit,
            // then the byte.
            const std::uint8_t event[] = {escape, CP210X_EVENT_LSR_DATA, cp210x_lsr(error),
                                          received};
            write_all(p.bulk_in, event, sizeof event, "writing bulk IN");
        } else {
            // Without events the chip has no way to say it.
            write_all(p.bulk_in, &received, 1, "writing bulk IN");
        }
        return;
    case usb_chip::pl2303ta:
    case usb_chip::pl2303g: {
        // The UART state on the interrupt endpoint, taken by the driver for
        // the next bulk IN transfer, which then holds this byte alone.
        // Only the error bit: the modem lines stay as the driver last saw them.
        std::uint8_t status[10] = {
            class_from_interface, USB_CDC_NOTIFY_SERIAL_STATE, 0, 0, 0, 0, 2};
        status[UART_STATE_INDEX] = pl2303_uart_state(error);
        write_all(p.interrupt, status, sizeof status, "writing the interrupt endpoint");
        write_all(p.bulk_in, &received, 1, "writing bulk IN");
        return;
    }
    case usb_chip::ch340:
    case usb_chip::ft232r:
        break;
    }
}

std::string udc_of(const player &p)
{
    return "/sys/kernel/config/usb_gadget/g" + std::to_string(p.n) + "/UDC";
}

void plug_in(const player &p)
{
    write_text(udc_of(p), "dummy_udc." + std::to_string(p.n));
}

// The gadget leaves its controller, which the host sees as the cable
// pulled; it comes back a moment later, once the host has dealt with the
// loss, as the same chip plugged in again.
void pull_cable(player &p)
{
    write_text(udc_of(p), "\n");
    p.unplugged = true;
    std::string uptime;
    {
        std::FILE *file = std::fopen("/proc/uptime", "r");
        char text[64] = {};
        if (file && std::fgets(text, sizeof text, file))
            uptime = text;
        if (file)
            (void)std::fclose(file);
    }
    write_whole("/tmp/unplugged-" + std::to_string(p.n), uptime.substr(0, uptime.find(' ')));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    plug_in(p);
}

// The UART to bulk IN, framed as the chip frames it (a CH340, CP2102 or
// PL2303: sent as it comes).
void relay_in(player &p)
{
    long received = 0;
    auto next_paced = std::chrono::steady_clock::now();
    auto last_off_line = next_paced;
    std::uint8_t bytes[64];
    for (;;) {
        ssize_t got = read(p.tty, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            die("reading the UART");
        // With the cable out, what the device sends goes nowhere.
        if (p.unplugged)
            continue;
        std::uint8_t escape = 0;
        {
            std::lock_guard<std::mutex> hold(p.state.lock);
            escape = p.state.event_char;
        }
        // The cable's far end, as its driver last set it.
        const std::optional<uart_line> sender =
            p.cable_peer >= 0 ? std::optional(published_line(p.cable_peer)) : std::nullopt;
        const uart_line receiver = own_line(p);
        std::vector<std::uint8_t> framed;
        auto send = [&] {
            write_all(p.bulk_in, framed.data(), framed.size(), "writing bulk IN");
            framed.clear();
        };
        for (ssize_t i = 0; i < got && !p.unplugged; ++i, ++received) {
            if (received == p.faulty) {
                send();
                send_line_error(p, bytes[i], p.fault);
                continue;
            }
            if (sender) {
                const arrival came = arrive(*sender, receiver, bytes[i]);
                bytes[i] = came.byte;
                if (came.fault) {
                    send();
                    send_line_error(p, came.byte,
                                    *came.fault == cable_fault::parity ? line_error::parity
                                                                       : line_error::framing);
                    continue;
                }
            }
            if (p.line_pace.count() > 0)
                std::this_thread::sleep_until(off_the_line(last_off_line, p.line_pace));
            framed.push_back(bytes[i]);
            // In event-insertion mode a received escape character is sent
            // twice over: escape, 0.
            if (escape != 0 && bytes[i] == escape)
                framed.push_back(CP210X_EVENT_ESCAPED);
            if (received < p.paced || p.line_pace.count() > 0) {
                std::this_thread::sleep_until(next_paced);
                send();
                next_paced = std::chrono::steady_clock::now() + p.pace;
            }
            if (received + 1 == p.unplug_after) {
                send();
                pull_cable(p);
            }
        }
        if (!framed.empty())
            send();
    }
}

// The line status bits of an FT232R's packet for a line error. A break also
// shows as a framing error, its stop bit being low; the driver takes the
// break first.
std::uint8_t ft232r_line_errors(line_error error)
{
    switch (error) {
    case line_error::parity:
        return FTDI_RS_PE;
    case line_error::framing:
        return FTDI_RS_FE;
    case line_error::brk:
        return FTDI_RS_BI | FTDI_RS_FE;
    }
    return 0;
}

// An FT232R's receiver: what the UART brings goes into the chip's buffer,
// each byte marked as the case wants it.
void receive_ft232r(player &p)
{
    long received = 0;
    auto next_paced = std::chrono::steady_clock::now();
    auto last_off_line = next_paced;
    std::uint8_t bytes[64];
    for (;;) {
        ssize_t got = read(p.tty, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            die("reading the UART");
        // The cable's far end, as its driver last set it.
        const std::optional<uart_line> sender =
            p.cable_peer >= 0 ? std::optional(published_line(p.cable_peer)) : std::nullopt;
        const uart_line receiver = own_line(p);
        for (ssize_t i = 0; i < got; ++i, ++received) {
            if (p.line_pace.count() > 0)
                std::this_thread::sleep_until(off_the_line(last_off_line, p.line_pace));
            held_byte b{.byte = bytes[i], .line_errors = 0, .alone = false};
            if (sender) {
                // A byte with an error goes in a packet of its own, whose
                // line status tells it.
                const arrival came = arrive(*sender, receiver, bytes[i]);
                b.byte = came.byte;
                if (came.fault) {
                    b.line_errors = *came.fault == cable_fault::parity ? FTDI_RS_PE : FTDI_RS_FE;
                    b.alone = true;
                }
            }
            if (received == p.faulty) {
                b.byte = received_byte(p.fault, bytes[i]);
                b.line_errors = ft232r_line_errors(p.fault);
                b.alone = true;
            }
            if (received < p.paced) {
                std::this_thread::sleep_until(next_paced);
                next_paced = std::chrono::steady_clock::now() + p.pace;
                b.alone = true;
            }
            // With the cable out, what the device sends goes nowhere.
            if (p.unplugged)
                continue;
            std::lock_guard<std::mutex> hold(p.state.lock);
            p.state.held.push_back(b);
            p.state.held_changed.notify_all();
        }
    }
}

// The next bulk IN packet an FT232R sends, once it is due: what it holds
// once the latency timer (counted from the last packet) runs out, at once
// when a packet's worth is there or a byte to go alone; the status bytes
// alone where it holds nothing. No more than room bytes of data.
std::vector<std::uint8_t>
next_ft232r_packet(player &p, std::chrono::steady_clock::time_point last_sent, long room)
{
    constexpr std::size_t most = FTDI_PACKET_SIZE - FTDI_STATUS_SIZE;
    std::unique_lock<std::mutex> hold(p.state.lock);
    chip_state &s = p.state;
    auto due_now = [&] {
        if (s.held.size() >= most || static_cast<long>(s.held.size()) >= room)
            return true;
        return std::any_of(s.held.begin(), s.held.end(),
                           [](const held_byte &b) { return b.alone; });
    };
    for (;;) {
        const auto timer = last_sent + std::chrono::milliseconds(s.latency_ms);
        if (due_now() || std::chrono::steady_clock::now() >= timer)
            break;
        s.held_changed.wait_until(hold, timer);
    }
    std::vector<std::uint8_t> packet = {ft232r_modem_status, ft232r_line_status};
    if (!s.held.empty() && s.held.front().alone) {
        // Its line errors are those of its packet: the driver flags every
        // byte of a packet with them.
        packet[1] |= s.held.front().line_errors;
        packet.push_back(s.held.front().byte);
        s.held.pop_front();
        return packet;
    }
    while (!s.held.empty() && !s.held.front().alone && packet.size() < FTDI_PACKET_SIZE &&
           static_cast<long>(packet.size() - FTDI_STATUS_SIZE) < room) {
        packet.push_back(s.held.front().byte);
        s.held.pop_front();
    }
    return packet;
}

// An FT232R's bulk IN, one packet per write. A packet the host never took
// before the gadget left its controller is lost with the cable.
void send_ft232r(player &p)
{
    long sent = 0;
    auto last_sent = std::chrono::steady_clock::now();
    for (;;) {
        const long room = p.unplug_after >= 0 ? p.unplug_after - sent : LONG_MAX;
        std::vector<std::uint8_t> packet = next_ft232r_packet(p, last_sent, room);
        if (p.unplugged)
            continue;
        ssize_t done = 0;
        do
            done = write(p.bulk_in, packet.data(), packet.size());
        while (done < 0 && errno == EINTR);
        if (done < 0 && errno != ESHUTDOWN)
            die("writing bulk IN");
        last_sent = std::chrono::steady_clock::now();
        sent += static_cast<long>(packet.size() - FTDI_STATUS_SIZE);
        if (p.unplug_after >= 0 && sent >= p.unplug_after)
            pull_cable(p);
    }
}

int open_endpoint(const std::string &folder, int index, int flags)
{
    std::string path = folder + "/ep" + std::to_string(index + 1);
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        die("cannot open " + path);
    return fd;
}

void make_gadget(const identity &id, int n, const std::string &folder)
{
    const std::string g = "/sys/kernel/config/usb_gadget/g" + std::to_string(n);
    const std::string function = g + "/functions/ffs.chip" + std::to_string(n);
    if (mkdir(g.c_str(), 0755) != 0 || mkdir((g + "/configs/c.1").c_str(), 0755) != 0 ||
        mkdir(function.c_str(), 0755) != 0)
        die("cannot make " + g);
    write_text(g + "/idVendor", hex(id.vendor));
    write_text(g + "/idProduct", hex(id.product));
    write_text(g + "/bcdDevice", hex(id.device_release));
    // pl2303 tells its chip types apart by bcdUSB 2.00 and bcdDevice.
    write_text(g + "/bcdUSB", "0x0200");
    if (symlink(function.c_str(), (g + "/configs/c.1/ffs.chip" + std::to_string(n)).c_str()) != 0)
        die("cannot link the function");
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
        die("cannot make " + folder);
    if (mount(("chip" + std::to_string(n)).c_str(), folder.c_str(), "functionfs", 0, nullptr) != 0)
        die("cannot mount functionfs");
}

void make_raw(int fd, const std::string &path)
{
    termios raw{};
    if (tcgetattr(fd, &raw) != 0)
        die("cannot read " + path + "'s settings");
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    (void)cfsetspeed(&raw, B115200);
    if (tcsetattr(fd, TCSANOW, &raw) != 0)
        die("cannot set " + path);
}

void open_uart(player &p, const std::string &path)
{
    p.tty = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.tty < 0)
        die("cannot open " + path);
    make_raw(p.tty, path);
    p.tty_out = p.tty;
}

// TTY is either a UART or "cable:PEER".
void open_line(player &p, const std::string &path)
{
    if (path.rfind("cable:", 0) != 0) {
        open_uart(p, path);
        return;
    }
    if (p.id->kind != usb_chip::cp2102 && p.id->kind != usb_chip::ft232r) {
        std::fprintf(stderr, "chip-player: only a cp2102 or an ft232r tells its line for a "
                             "cable\n");
        std::exit(2);
    }
    p.cable_peer = std::atoi(path.c_str() + 6);
    const cable_end end = open_cable_end(p.n, p.cable_peer);
    p.tty = end.from_peer;
    p.tty_out = end.to_peer;
    publish_own_line(p);
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: chip-player ch340|cp2102|ft232r|pl2303ta|pl2303g N TTY "
                         "[--line-error parity|framing|break:K] [--pace K:US] "
                         "[--line-pace US] [--unplug-after K]\n"
                         "       chip-player g_serial 0 TTY [--line-error break:K]\n"
                         "       chip-player cp2102|ft232r N cable:PEER\n"
                         "       chip-player low-latency TTY\n"
                         "       chip-player usbmon-ring FD\n");
    std::exit(2);
}

// The g_serial gadget's tty to the UART and back, byte for byte. The gadget
// tells its host of a break by its serial state, which it sends when its tty
// is asked to send one; the byte in whose place the break comes is dropped.
[[noreturn]] void relay_g_serial(player &p)
{
    const int gadget = open("/dev/ttyGS0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (gadget < 0)
        die("cannot open /dev/ttyGS0");
    make_raw(gadget, "/dev/ttyGS0");
    // What the host sends while the gadget's tty is closed is lost: the
    // guest's init starts the run once this is there.
    write_whole("/tmp/g_serial-ready", "");
    std::thread out([&p, gadget] {
        std::uint8_t bytes[512];
        for (;;) {
            ssize_t got = read(gadget, bytes, sizeof bytes);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                die("reading /dev/ttyGS0");
            write_all(p.tty, bytes, static_cast<std::size_t>(got), "writing the UART");
        }
    });
    long received = 0;
    std::uint8_t bytes[64];
    for (;;) {
        ssize_t got = read(p.tty, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            die("reading the UART");
        for (ssize_t i = 0; i < got; ++i, ++received) {
            if (received == p.faulty) {
                // What went before is on its way first.
                (void)tcdrain(gadget);
                if (tcsendbreak(gadget, 0) != 0)
                    die("sending a break on /dev/ttyGS0");
                continue;
            }
            write_all(gadget, &bytes[i], 1, "writing /dev/ttyGS0");
        }
    }
}

// A port left with its driver's low-latency flag set, as a udev rule or
// setserial leaves one before a run; the driver keeps it once the port is
// closed.
int set_low_latency_flag(const char *tty)
{
    const int port = open(tty, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct serial_struct record = {};
    if (port < 0 || ioctl(port, TIOCGSERIAL, &record) != 0)
        die("cannot read the serial record");
    record.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(port, TIOCSSERIAL, &record) != 0)
        die("cannot set the low-latency flag");
    (void)close(port);
    return 0;
}

// usbmon's binary interface (Documentation/usb/usbmon.rst): the ring's size,
// at most 1200 KiB.
constexpr unsigned long MON_IOCT_RING_SIZE = _IO(0x92, 4);
constexpr int usbmon_most = 1200 * 1024;

int widen_usbmon_ring(const char *descriptor)
{
    if (ioctl(std::atoi(descriptor), MON_IOCT_RING_SIZE, usbmon_most) != 0)
        die("cannot widen usbmon's buffer");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "low-latency")
        return set_low_latency_flag(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "usbmon-ring")
        return widen_usbmon_ring(argv[2]);
    if (argc < 4 || argc % 2 != 0)
        usage();
    player p;
    const bool g_serial = std::string(argv[1]) == "g_serial";
    const std::optional<usb_chip> chip = chip_named(argv[1]);
    for (const identity &id : identities)
        if (chip == id.kind)
            p.id = &id;
    if (!p.id && !g_serial) {
        std::fprintf(stderr, "chip-player: no chip %s\n", argv[1]);
        return 2;
    }
    p.n = std::atoi(argv[2]);
    for (int i = 4; i < argc; i += 2) {
        const std::string option = argv[i];
        const char *value = argv[i + 1];
        const char *colon = std::strchr(value, ':');
        if (option == "--line-error" && colon) {
            const std::optional<line_error> error =
                line_error_named(std::string_view(value, colon - value));
            if (!error)
                usage();
            p.fault = *error;
            p.faulty = std::atol(colon + 1);
        } else if (option == "--pace" && colon) {
            p.paced = std::atol(value);
            p.pace = std::chrono::microseconds(std::atol(colon + 1));
        } else if (option == "--line-pace") {
            p.line_pace = std::chrono::microseconds(std::atol(value));
        } else if (option == "--unplug-after") {
            p.unplug_after = std::atol(value);
        } else {
            usage();
        }
    }
    if (g_serial) {
        // cdc_acm passes on a break from the serial state, and only counts
        // its parity and framing errors.
        if (p.faulty >= 0 && p.fault != line_error::brk) {
            std::fprintf(stderr, "chip-player: g_serial tells only of a break\n");
            return 2;
        }
        open_uart(p, argv[3]);
        relay_g_serial(p);
    }
    if (p.faulty >= 0 && p.id->kind == usb_chip::ch340) {
        // ch341 takes only modem lines from its interrupt endpoint and
        // passes bulk IN on as it is: the chip cannot report a line error.
        std::fprintf(stderr, "chip-player: a ch340 cannot report a line error\n");
        return 2;
    }

    // CTS, DSR and DCD up, no ring (the register reads inverted).
    if (p.id->kind == usb_chip::ch340)
        p.state.registers[CH341_REG_MODEM_STATUS] = 0xf4;

    const std::string folder = "/tmp/ffs" + std::to_string(p.n);
    make_gadget(*p.id, p.n, folder);
    p.ep0 = open_endpoint(folder, -1, O_RDWR);
    std::vector<std::uint8_t> d = descriptors(*p.id);
    std::vector<std::uint8_t> s = no_strings();
    if (write(p.ep0, d.data(), d.size()) != static_cast<ssize_t>(d.size()))
        die("writing the descriptors");
    if (write(p.ep0, s.data(), s.size()) != static_cast<ssize_t>(s.size()))
        die("writing the strings");
    p.bulk_in = open_endpoint(folder, index_of(*p.id, role::bulk_in), O_WRONLY);
    p.bulk_out = open_endpoint(folder, index_of(*p.id, role::bulk_out), O_RDONLY);
    if (index_of(*p.id, role::interrupt) >= 0)
        p.interrupt = open_endpoint(folder, index_of(*p.id, role::interrupt), O_WRONLY);
    open_line(p, argv[3]);

    std::thread out([&p] { relay_out(p); });
    std::thread in;
    std::thread framer;
    if (p.id->kind == usb_chip::ft232r) {
        in = std::thread([&p] { receive_ft232r(p); });
        framer = std::thread([&p] { send_ft232r(p); });
    } else {
        in = std::thread([&p] { relay_in(p); });
    }
    // Plugged in only now that every request can be answered.
    plug_in(p);
    serve_control(p);
}
