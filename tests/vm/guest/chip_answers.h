// The chips' answers to their drivers' control requests, from one state that
// the driver sets and the relays read.
//
//   held_byte                     a byte the FT232R holds for bulk IN
//   chip_state                    registers and line as the driver set them, the
//                                 FT232R's latency timer and held bytes; under its lock
//   control_answer                the reply (IN) or acceptance (OUT); a stall by default
//   answer_chip(chip, s, r, data) the chip's answer to request r with its data
//                                 stage (a CH340's, CP2102's, FT232R's or
//                                 PL2303's as each one answers), taken under s.lock
//   ft232r_modem_status, ft232r_line_status
//                                 the status bytes an FT232R gives with every packet
#pragma once

#include "tests/vm/usb_chips.h"

#include <linux/usb/ch9.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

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

control_answer answer_chip(usb_chip chip, chip_state &s, const usb_ctrlrequest &r,
                           const std::uint8_t *data);

// An FT232R's modem status (CTS, DSR and DCD up; bit 0 is always set) and its
// line status with the transmitter empty, as every bulk IN packet and the
// modem status request give them.
inline constexpr std::uint8_t ft232r_modem_status =
    0x01 | FTDI_RS0_CTS | FTDI_RS0_DSR | FTDI_RS0_RLSD;
inline constexpr std::uint8_t ft232r_line_status = FTDI_RS_THRE | FTDI_RS_TEMT;
