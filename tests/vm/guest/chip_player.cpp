// chip-player: a CH340, CP2102, FT232R or PL2303 on a USB gadget, or the
// relay of the g_serial gadget's tty, for the vm tier.
//
//   chip-player ch340|cp2102|ft232r|pl2303ta|pl2303g N TTY [--line-error KIND:K]
//               [--pace K:US] [--line-pace US] [--unplug-after K]
//               [--carrier down]
//   chip-player g_serial 0 TTY [--line-error break:K] [--line-pace US]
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
// latency timer runs out; g_serial's relay passes each byte on at that pace
// both ways.
// --carrier down: a CH340 tells its driver that the carrier (DCD) is down, as
// a port with nothing on its far end; up otherwise.
// --unplug-after K: once K bytes from TTY went on bulk IN, the cable is
// pulled (the gadget leaves its controller) and, a moment later, plugged in
// again; what TTY delivers meanwhile and after is lost. The guest's uptime
// at the pull goes to /tmp/unplugged-N.
//
// The parts: the USB gadget (tests/vm/guest/usb_gadget.h), the chips'
// answers to their drivers (chip_answers.h), what every chip's UART receives
// (uart_receiver.h), the FT232R's framing of bulk IN (ft232r_framing.h), and
// here the other chips' framing, the relays and main.
#include "tests/vm/guest/cable_join.h"
#include "tests/vm/guest/chip_answers.h"
#include "tests/vm/guest/ft232r_framing.h"
#include "tests/vm/guest/player.h"
#include "tests/vm/guest/player_io.h"
#include "tests/vm/guest/uart_receiver.h"
#include "tests/vm/guest/usb_gadget.h"
#include "tests/vm/usb_chips.h"

#include <linux/serial.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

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
        control_answer a = answer_chip(p.id->kind, p.state, r, data.data());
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

// What came for the UART, onto it: as it came, or with --line-pace each
// byte once the one before it is off the line (last: when that was).
void send_to_uart(const player &p, int uart, const std::uint8_t *bytes, ssize_t got,
                  std::chrono::steady_clock::time_point &last)
{
    if (p.line_pace.count() == 0) {
        write_all(uart, bytes, static_cast<std::size_t>(got), "writing the UART");
        return;
    }
    for (ssize_t i = 0; i < got; ++i) {
        std::this_thread::sleep_until(off_the_line(last, p.line_pace));
        write_all(uart, &bytes[i], 1, "writing the UART");
    }
}

// Bulk OUT to the UART.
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
        send_to_uart(p, p.tty_out, bytes, got, last);
    }
}

// A CP2102's event character, as its driver set it; 0 for none.
std::uint8_t event_char(player &p)
{
    std::lock_guard<std::mutex> hold(p.state.lock);
    return p.state.event_char;
}

// One byte received with a line error (a zero in a break's place), as the
// chip tells its driver.
void send_line_error(player &p, std::uint8_t received, line_error error)
{
    const std::uint8_t escape = event_char(p);
    switch (p.id->kind) {
    case usb_chip::cp2102:
        if (escape != 0) {
            // Event-insertion mode: the line status with its error bit,
            // then the byte.
            const std::uint8_t event[] = {escape, CP210X_EVENT_LSR_DATA,
                                          line_error_mark(usb_chip::cp2102, error), received};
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
        status[UART_STATE_INDEX] = line_error_mark(p.id->kind, error);
        write_all(p.interrupt, status, sizeof status, "writing the interrupt endpoint");
        write_all(p.bulk_in, &received, 1, "writing bulk IN");
        return;
    }
    case usb_chip::ch340:
    case usb_chip::ft232r:
        break;
    }
}

// The UART to bulk IN as a CH340, CP2102 or PL2303 frames it: what a read
// brings goes on as it comes, a byte with a line error as the chip tells of
// it, and with --pace or --line-pace each byte in a transfer of its own.
void relay_in(player &p)
{
    std::vector<std::uint8_t> framed;
    long taken = 0;
    auto send = [&] {
        write_all(p.bulk_in, framed.data(), framed.size(), "writing bulk IN");
        framed.clear();
    };
    uart_framing framing;
    framing.take = [&](const uart_byte &b) {
        if (b.error) {
            // What came before it goes first.
            send();
            send_line_error(p, b.byte, *b.error);
        } else {
            framed.push_back(b.byte);
            // In event-insertion mode a received escape character is sent
            // twice over: escape, 0.
            const std::uint8_t escape = event_char(p);
            if (escape != 0 && b.byte == escape)
                framed.push_back(CP210X_EVENT_ESCAPED);
            if (b.paced || p.line_pace.count() > 0)
                send();
        }
        if (++taken == p.unplug_after) {
            send();
            pull_cable(p.n, p.unplugged);
        }
    };
    framing.read_done = [&] {
        if (!framed.empty())
            send();
    };
    receive_uart(p, framing);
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
                         "[--line-pace US] [--unplug-after K] [--carrier down]\n"
                         "       chip-player g_serial 0 TTY [--line-error break:K] "
                         "[--line-pace US]\n"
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
        auto last = std::chrono::steady_clock::now();
        for (;;) {
            ssize_t got = read(gadget, bytes, sizeof bytes);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                die("reading /dev/ttyGS0");
            send_to_uart(p, p.tty, bytes, got, last);
        }
    });
    uart_framing framing;
    framing.take = [gadget](const uart_byte &b) {
        if (!b.error) {
            write_all(gadget, &b.byte, 1, "writing /dev/ttyGS0");
            return;
        }
        // What went before is on its way first.
        (void)tcdrain(gadget);
        if (tcsendbreak(gadget, 0) != 0)
            die("sending a break on /dev/ttyGS0");
    };
    receive_uart(p, framing);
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
    if (chip)
        p.id = identity_of(*chip);
    if (!p.id && !g_serial) {
        std::fprintf(stderr, "chip-player: no chip %s\n", argv[1]);
        return 2;
    }
    p.n = std::atoi(argv[2]);
    bool carrier_down = false;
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
        } else if (option == "--carrier" && std::string(value) == "down") {
            carrier_down = true;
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

    // CTS, DSR and DCD up, no ring (the register reads inverted); DCD down
    // where asked.
    if (p.id->kind == usb_chip::ch340)
        p.state.registers[CH341_REG_MODEM_STATUS] = carrier_down ? 0xfc : 0xf4;
    else if (carrier_down) {
        std::fprintf(stderr, "chip-player: only a ch340 tells its carrier down\n");
        return 2;
    }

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
    plug_in(p.n);
    serve_control(p);
}
