// The line settings that the guest's drivers really sent, read from two
// records: QEMU's trace of its emulated FTDI adapters, and the guest's usbmon
// record (binary) of the control requests and bulk data on its USB gadgets
// (cdc_acm, and the ch341, cp210x, ftdi_sio and pl2303 drivers of the chips
// the guest plays).
#pragma once

#include "tests/vm/usb_chips.h"

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct line_settings {
    int baud = 0;
    int data_bits = 0;
    char parity = '?';
    // 1 or 2; 15 stands for one and a half.
    int stop_bits = 0;
    // "none", "XON/XOFF", "RTS/CTS", "DTR/DSR"; empty where the route carries
    // no flow control setting.
    std::string flow;

    bool operator==(const line_settings &) const = default;
};

// One set-termios of the driver: when it began (seconds on the record's clock)
// and the settings once it was through.
struct settings_burst {
    double time = 0;
    line_settings settings;
};

// The program's use of one port: the settings the port had, the working
// settings, and those put back at the end, with the times of the last two.
struct port_use {
    line_settings before;
    line_settings working;
    line_settings restored;
    double working_time = 0;
    double restore_time = 0;
};

// "38400 baud, 8 data bits, parity E, 1 stop bit, no flow control"
std::string describe_line(const line_settings &settings);
// The same for GoogleTest's messages.
void PrintTo(const line_settings &settings, std::ostream *os);

// The bursts each adapter received, keyed by its xHCI root port as QEMU names
// it ("1", "2"), from a log of -trace 'usb_serial_set_*' -trace
// usb_xhci_slot_address with -msg timestamp=on.
std::map<std::string, std::vector<settings_burst>> read_ftdi_bursts(const std::string &trace);

// One byte the driver sent to the device on bulk OUT, the line settings it
// had sent to the chip by then, and (ftdi_sio) the latency timer it had last
// written to it, in milliseconds; -1 before any.
struct sent_byte {
    double time = 0;
    unsigned char byte = 0;
    line_settings settings;
    int latency_ms = -1;
};

// One write of an FTDI chip's latency timer (SET_LATENCY_TIMER), in
// milliseconds.
struct timer_setting {
    double time = 0;
    int ms = 0;
};

// What one gadget received: the driver's set-termios bursts, decoded from its
// own control requests, every byte on bulk OUT, and (ftdi_sio) every write of
// the latency timer.
struct usb_line_record {
    std::vector<settings_burst> bursts;
    std::vector<sent_byte> sent;
    std::vector<timer_setting> timers;
};

// Where usbmon saw a device: its bus, and its address there (a device that
// is plugged in again gets a new one).
struct usb_place {
    int bus = 0;
    int device = 0;
    auto operator<=>(const usb_place &) const = default;
};

// The records of what usbmon's binary reader gave, one per device that
// received a setting or a byte.
std::map<usb_place, usb_line_record> read_usb_line_records(const std::string &usbmon,
                                                           usb_driver driver);

// The last three bursts read as before, set-up and restore; none when fewer.
std::optional<port_use> read_port_use(const std::vector<settings_burst> &bursts);
