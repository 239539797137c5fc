// The vm tier's decoders on their own, in a second: control requests recorded
// from guest runs (each driver's set-termios for the program's open, set-up
// and restore) go in as usbmon's binary reader hands them out, and the line
// settings of each burst come out; the same for a recorded QEMU trace of two
// FTDI adapters. A decoder that misreads a request fails here, not after
// minutes of guest boots.
#include "tests/support/row_name.h"
#include "tests/vm/line_trace.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace
{

// One event's header from usbmon's binary read(), laid out as the kernel
// lays it out (Documentation/usb/usbmon.rst, the 48 bytes of the read
// interface).
struct usbmon_header {
    std::uint64_t id;
    unsigned char type;
    unsigned char xfer_type;
    unsigned char epnum;
    unsigned char devnum;
    std::uint16_t busnum;
    char flag_setup;
    char flag_data;
    std::int64_t ts_sec;
    std::int32_t ts_usec;
    std::int32_t status;
    std::uint32_t length;
    std::uint32_t len_cap;
    unsigned char setup[8];
};
static_assert(sizeof(usbmon_header) == 48);

constexpr unsigned char iso = 0;
constexpr unsigned char control = 2;
constexpr unsigned char bulk = 3;

std::vector<unsigned char> from_hex(const std::string &hex)
{
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A usbmon record being written, one event after another, a millisecond
// apart.
class usbmon_record
{
  public:
    // A control request submitted: its setup packet and its data stage, as
    // usbmon prints them in hex.
    void request(const std::string &setup, const std::string &data = "", unsigned char device = 2)
    {
        usbmon_header h = header('S', control, 0, device, from_hex(data).size());
        h.flag_setup = 0;
        const std::vector<unsigned char> packet = from_hex(setup);
        std::memcpy(h.setup, packet.data(), sizeof h.setup);
        add(h, from_hex(data));
    }

    // A bulk transfer on the endpoint (bit 7: IN), submitted or completed.
    void bulk_data(unsigned char endpoint, const std::string &bytes, char type = 'S',
                   unsigned char device = 2)
    {
        const std::vector<unsigned char> data(bytes.begin(), bytes.end());
        add(header(type, bulk, endpoint, device, data.size()), data);
    }

    // Any other event: an isochronous one, which no driver here uses.
    void other(const std::string &bytes)
    {
        const std::vector<unsigned char> data(bytes.begin(), bytes.end());
        add(header('S', iso, 0x01, 2, data.size()), data);
    }

    const std::string &bytes() const
    {
        return bytes_;
    }

    double time_of(int event) const
    {
        return 1000 + 0.001 * event;
    }

  private:
    usbmon_header header(char type, unsigned char transfer, unsigned char endpoint,
                         unsigned char device, std::size_t length)
    {
        usbmon_header h{};
        h.id = 0xffff'0000'0000'0000ULL + static_cast<std::uint64_t>(events_);
        h.type = static_cast<unsigned char>(type);
        h.xfer_type = transfer;
        h.epnum = endpoint;
        h.devnum = device;
        h.busnum = 1;
        h.flag_setup = '-';
        h.ts_sec = 1000;
        h.ts_usec = events_ * 1000;
        h.length = static_cast<std::uint32_t>(length);
        h.len_cap = static_cast<std::uint32_t>(length);
        ++events_;
        return h;
    }

    void add(const usbmon_header &h, const std::vector<unsigned char> &data)
    {
        bytes_.append(reinterpret_cast<const char *>(&h), sizeof h);
        bytes_.append(data.begin(), data.end());
    }

    std::string bytes_;
    int events_ = 0;
};

struct recorded_request {
    const char *setup;
    const char *data;
};

struct decoder_case {
    const char *name;
    usb_driver driver;
    std::vector<recorded_request> requests;
    std::vector<line_settings> bursts;
};

void PrintTo(const decoder_case &c, std::ostream *os)
{
    *os << c.name;
}

// The program's three settings as each driver carries them: the port's
// own, the working ones, and the port's own put back.
line_settings line(int baud, int data_bits, char parity, int stop_bits, const char *flow = "")
{
    return {.baud = baud,
            .data_bits = data_bits,
            .parity = parity,
            .stop_bits = stop_bits,
            .flow = flow};
}

const line_settings acm_before = line(9600, 8, 'N', 1);
const line_settings acm_working = line(38400, 8, 'E', 1);

const decoder_case decoder_cases[] = {
    // SET_LINE_CODING each time; SET_CONTROL_LINE_STATE sets no line.
    {.name = "cdc_acm_line_coding",
     .driver = usb_driver::cdc_acm,
     .requests = {{"2120000000000700", "80250000000008"},
                  {"2122030000000000", ""},
                  {"2120000000000700", "00960000000208"},
                  {"2120000000000700", "80250000000008"},
                  {"2122000000000000", ""}},
     .bursts = {acm_before, acm_working, acm_before}},
    // The rate registers (prescaler 0x12 with bit 7, divisor 0x13), then the
    // LCR beside LCR2; serial init and modem control set no line.
    {.name = "ch341_rate_registers_then_lcr",
     .driver = usb_driver::ch341,
     .requests = {{"40a1000000000000", ""},
                  {"409a121382b20000", ""},
                  {"409a1825c3000000", ""},
                  {"40a4ffff00000000", ""},
                  {"409a121382b20000", ""},
                  {"409a1825c3000000", ""},
                  {"40a4ffff00000000", ""},
                  {"409a121383640000", ""},
                  {"409a1825db000000", ""},
                  {"40a49fff00000000", ""},
                  {"409a121382b20000", ""},
                  {"409a1825c3000000", ""}},
     .bursts = {acm_before, acm_before, acm_working, acm_before}},
    // An LCR write alone is a set-termios of its own and keeps the rate:
    // 7 data bits, odd, two stop bits; then mark and space parity.
    {.name = "ch341_lcr_alone_keeps_the_rate",
     .driver = usb_driver::ch341,
     .requests = {{"409a121383640000", ""},
                  {"409a1825db000000", ""},
                  {"409a1825ce000000", ""},
                  {"409a1825eb000000", ""},
                  {"409a1825fb000000", ""}},
     .bursts = {acm_working, line(38400, 7, 'O', 2), line(38400, 8, 'M', 1),
                line(38400, 8, 'S', 1)}},
    // SET_BAUDRATE, SET_LINE_CTL, SET_FLOW; IFC_ENABLE, SET_CHARS, SET_MHS,
    // EMBED_EVENTS and PURGE set no line. IXON at the open and the restore
    // is XON/XOFF in the flow replace word.
    {.name = "cp210x_rate_line_control_and_flow",
     .driver = usb_driver::cp210x,
     .requests = {{"4100010000000000", ""},
                  {"411e000000000400", "80250000"},
                  {"4103000800000000", ""},
                  {"4119000000000600", "000000001113"},
                  {"4113000000001000", "00000000010000000000000000000000"},
                  {"4107030300000000", ""},
                  {"411e000000000400", "00960000"},
                  {"4103200800000000", ""},
                  {"4113000000001000", "01000000400000000000000000000000"},
                  {"4115ec0000000000", ""},
                  {"411e000000000400", "80250000"},
                  {"4103000800000000", ""},
                  {"4119000000000600", "000000001113"},
                  {"4113000000001000", "01000000410000000000000000000000"},
                  {"4115000000000000", ""},
                  {"4107000300000000", ""},
                  {"41120f0000000000", ""},
                  {"4100000000000000", ""}},
     .bursts = {line(9600, 8, 'N', 1, "XON/XOFF"), line(38400, 8, 'E', 1, "none"),
                line(9600, 8, 'N', 1, "XON/XOFF")}},
    // The handshakes in the control handshake word; a set-termios without
    // a rate keeps the one before. 7 data bits, odd parity, two stop bits;
    // then space parity and one and a half stop bits.
    {.name = "cp210x_handshakes_and_other_line_controls",
     .driver = usb_driver::cp210x,
     .requests = {{"411e000000000400", "00c20100"},
                  {"4103120700000000", ""},
                  {"4113000000001000", "09000000800000000000000000000000"},
                  {"4103410800000000", ""},
                  {"4113000000001000", "11000000400000000000000000000000"}},
     .bursts = {line(115200, 7, 'O', 2, "RTS/CTS"), line(115200, 8, 'S', 15, "DTR/DSR")}},
    // SET_LINE_REQUEST, then flow control register 0's high nibble. The
    // start-up's writes (register 0 alone among them) are no set-termios.
    {.name = "pl2303ta_line_request_then_flow_register",
     .driver = usb_driver::pl2303,
     .requests = {{"4001040400000000", ""},
                  {"4001040401000000", ""},
                  {"4001000001000000", ""},
                  {"4001010000000000", ""},
                  {"4001020044000000", ""},
                  {"4001080000000000", ""},
                  {"4001090000000000", ""},
                  {"2120000000000700", "80250000000008"},
                  {"40010000c1000000", ""},
                  {"2122030000000000", ""},
                  {"2120000000000700", "00960000000208"},
                  {"4001000001000000", ""},
                  {"2120000000000700", "80250000000008"},
                  {"40010000c1000000", ""},
                  {"2122000000000000", ""},
                  {"2123000000000000", ""}},
     .bursts = {line(9600, 8, 'N', 1, "XON/XOFF"), line(38400, 8, 'E', 1, "none"),
                line(9600, 8, 'N', 1, "XON/XOFF")}},
    // The G series: its own write request, flow control in register 0x0a.
    {.name = "pl2303g_line_request_then_flow_register",
     .driver = usb_driver::pl2303,
     .requests = {{"4080070003000000", ""},
                  {"2120000000000700", "80250000000008"},
                  {"40800a000c000000", ""},
                  {"2122030000000000", ""},
                  {"2120000000000700", "00960000000208"},
                  {"40800a001c000000", ""},
                  {"2120000000000700", "80250000000008"},
                  {"40800a000c000000", ""},
                  {"2122000000000000", ""},
                  {"2123000000000000", ""}},
     .bursts = {line(9600, 8, 'N', 1, "XON/XOFF"), line(38400, 8, 'E', 1, "none"),
                line(9600, 8, 'N', 1, "XON/XOFF")}},
    // An FT232R's probe (the latency timer read and written, the EEPROM's
    // CBUS word), the open's reset, then SET_DATA, SET_BAUDRATE (9600's
    // divisor 312.5, 38400's 78.125) and SET_FLOW_CTRL (XON/XOFF with its
    // characters) per set-termios; the modem lines, the modem status and
    // the last close's flow control alone set no line.
    {.name = "ftdi_sio_data_divisor_then_flow",
     .driver = usb_driver::ftdi_sio,
     .requests = {{"c00a000000000100", ""},
                  {"4009100000000000", ""},
                  {"c09000000a000200", ""},
                  {"4000000000000000", ""},
                  {"4004080000000000", ""},
                  {"4003384100000000", ""},
                  {"4002111300040000", ""},
                  {"4001030300000000", ""},
                  {"4004080200000000", ""},
                  {"40034ec000000000", ""},
                  {"4002000000000000", ""},
                  {"4004080000000000", ""},
                  {"4003384100000000", ""},
                  {"4002111300040000", ""},
                  {"c005000000000200", ""},
                  {"4002000000000000", ""},
                  {"4001000300000000", ""}},
     .bursts = {line(9600, 8, 'N', 1, "XON/XOFF"), line(38400, 8, 'E', 1, "none"),
                line(9600, 8, 'N', 1, "XON/XOFF")}},
    // Each divisor read as the rate the chip makes of it, not the nearest
    // standard one: 156.25 is 19200, 26 is 115385 (the chip's 115200), 0
    // and 1 stand for 1 and 1.5 (3 and 2 Mbaud), and 10.375 needs wIndex's
    // bit for its eighths. 7 data bits, odd parity, two stop bits; then mark
    // parity and one and a half; a set-termios of the rate alone keeps the
    // data format.
    {.name = "ftdi_sio_divisors_and_other_data_formats",
     .driver = usb_driver::ftdi_sio,
     .requests = {{"4004071100000000", ""},
                  {"40039c8000000000", ""},
                  {"4002000000010000", ""},
                  {"40031a0000000000", ""},
                  {"4002000000020000", ""},
                  {"4004080b00000000", ""},
                  {"4003000000000000", ""},
                  {"4002000000000000", ""},
                  {"4003010000000000", ""},
                  {"4002000000000000", ""},
                  {"40030a0001000000", ""},
                  {"4002000000000000", ""}},
     .bursts = {line(19200, 7, 'O', 2, "RTS/CTS"), line(115385, 7, 'O', 2, "DTR/DSR"),
                line(3000000, 8, 'M', 15, "none"), line(2000000, 8, 'M', 15, "none"),
                line(289157, 8, 'M', 15, "none")}},
    // Hardware flow control on a TA, under both of its codes, and on a G.
    {.name = "pl2303_rts_cts_flow_registers",
     .driver = usb_driver::pl2303,
     .requests = {{"2120000000000700", "00960000000208"},
                  {"4001000061000000", ""},
                  {"2120000000000700", "00960000000208"},
                  {"4001000041000000", ""},
                  {"2120000000000700", "00960000000208"},
                  {"40800a0018000000", ""}},
     .bursts = {line(38400, 8, 'E', 1, "RTS/CTS"), line(38400, 8, 'E', 1, "RTS/CTS"),
                line(38400, 8, 'E', 1, "RTS/CTS")}},
};

class decoder : public testing::TestWithParam<decoder_case>
{
};

TEST_P(decoder, reads_each_set_termios_as_one_burst)
{
    const decoder_case &c = GetParam();
    usbmon_record record;
    for (const recorded_request &r : c.requests)
        record.request(r.setup, r.data);
    const auto records = read_usb_line_records(record.bytes(), c.driver);
    ASSERT_EQ(records.size(), 1U);
    const usb_line_record &got = records.begin()->second;
    EXPECT_EQ(records.begin()->first, (usb_place{.bus = 1, .device = 2}));
    std::vector<line_settings> settings;
    for (const settings_burst &burst : got.bursts)
        settings.push_back(burst.settings);
    EXPECT_EQ(settings, c.bursts);
    EXPECT_TRUE(got.sent.empty());
}

INSTANTIATE_TEST_SUITE_P(recorded, decoder, testing::ValuesIn(decoder_cases), by_row_name);

// cp210x's working settings, as recorded above.
void set_cp210x_working_line(usbmon_record &record)
{
    record.request("411e000000000400", "00960000");
    record.request("4103200800000000");
    record.request("4113000000001000", "01000000400000000000000000000000");
}

TEST(usbmon_record, bulk_out_bytes_carry_the_settings_in_force_and_nothing_else_is_sent)
{
    usbmon_record record;
    record.request("411e000000000400", "80250000");
    record.request("4103000800000000");
    record.bulk_data(0x01, "ab");
    // What came in, what completed, and other transfers, are not bytes sent.
    record.bulk_data(0x81, "x");
    record.bulk_data(0x01, "ab", 'C');
    record.other("y");
    set_cp210x_working_line(record);
    record.bulk_data(0x01, "c");

    const auto records = read_usb_line_records(record.bytes(), usb_driver::cp210x);
    ASSERT_EQ(records.size(), 1U);
    const std::vector<sent_byte> &sent = records.begin()->second.sent;
    ASSERT_EQ(sent.size(), 3U);
    const line_settings first = line(9600, 8, 'N', 1);
    const line_settings working = line(38400, 8, 'E', 1, "none");
    EXPECT_EQ(sent[0].byte, 'a');
    EXPECT_EQ(sent[0].settings, first);
    EXPECT_EQ(sent[1].byte, 'b');
    EXPECT_EQ(sent[1].settings, first);
    EXPECT_DOUBLE_EQ(sent[1].time, record.time_of(2));
    EXPECT_EQ(sent[2].byte, 'c');
    EXPECT_EQ(sent[2].settings, working);
    EXPECT_DOUBLE_EQ(sent[2].time, record.time_of(9));
}

TEST(usbmon_record, each_device_on_the_bus_has_its_own_record_and_the_hub_none)
{
    usbmon_record record;
    // The root hub's and the new device's standard requests set no line.
    record.request("2303040001000000", "", 1);
    record.request("0009010000000000");
    set_cp210x_working_line(record);
    // The same chip plugged in again, at a new address.
    record.bulk_data(0x01, "z", 'S', 3);

    const auto records = read_usb_line_records(record.bytes(), usb_driver::cp210x);
    ASSERT_EQ(records.size(), 2U);
    const usb_line_record &first = records.at({.bus = 1, .device = 2});
    ASSERT_EQ(first.bursts.size(), 1U);
    EXPECT_EQ(first.bursts[0].settings, line(38400, 8, 'E', 1, "none"));
    EXPECT_DOUBLE_EQ(first.bursts[0].time, record.time_of(2));
    const usb_line_record &again = records.at({.bus = 1, .device = 3});
    EXPECT_TRUE(again.bursts.empty());
    ASSERT_EQ(again.sent.size(), 1U);
    EXPECT_EQ(again.sent[0].byte, 'z');
}

// ftdi_sio's writes of the latency timer (SET_LATENCY_TIMER, the
// milliseconds in wValue's low byte): at its probe, for the port's
// low-latency flag and back. Each byte on bulk OUT carries the timer of the
// last write before it; a byte before any write carries none.
TEST(usbmon_record, ftdi_sio_latency_timer_writes_and_the_timer_at_each_byte)
{
    usbmon_record record;
    record.bulk_data(0x02, "a");
    record.request("c00a000000000100");
    record.request("4009100000000000");
    record.bulk_data(0x02, "b");
    record.request("4009010000000000");
    // A reset and a set-termios between them change no timer.
    record.request("4000000000000000");
    record.request("4004080200000000");
    record.bulk_data(0x02, "cd");
    record.request("4009070000000000");
    record.bulk_data(0x02, "e");

    const auto records = read_usb_line_records(record.bytes(), usb_driver::ftdi_sio);
    ASSERT_EQ(records.size(), 1U);
    const usb_line_record &got = records.begin()->second;
    ASSERT_EQ(got.timers.size(), 3U);
    EXPECT_EQ(got.timers[0].ms, 16);
    EXPECT_DOUBLE_EQ(got.timers[0].time, record.time_of(2));
    EXPECT_EQ(got.timers[1].ms, 1);
    EXPECT_EQ(got.timers[2].ms, 7);
    EXPECT_DOUBLE_EQ(got.timers[2].time, record.time_of(8));
    std::string bytes;
    std::vector<int> timers;
    for (const sent_byte &b : got.sent) {
        bytes.push_back(static_cast<char>(b.byte));
        timers.push_back(b.latency_ms);
    }
    EXPECT_EQ(bytes, "abcde");
    EXPECT_EQ(timers, (std::vector<int>{-1, 16, 1, 1, 7}));
}

// The same request number means nothing to another driver.
TEST(usbmon_record, other_drivers_have_no_latency_timer)
{
    usbmon_record record;
    record.request("4009010000000000");
    set_cp210x_working_line(record);
    record.bulk_data(0x01, "x");
    const auto records = read_usb_line_records(record.bytes(), usb_driver::cp210x);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_TRUE(records.begin()->second.timers.empty());
    ASSERT_EQ(records.begin()->second.sent.size(), 1U);
    EXPECT_EQ(records.begin()->second.sent[0].latency_ms, -1);
}

TEST(usbmon_record, a_record_cut_short_keeps_the_whole_events_before_it)
{
    usbmon_record record;
    set_cp210x_working_line(record);
    record.bulk_data(0x01, "abc");
    std::string cut = record.bytes();
    cut.resize(cut.size() - 1);
    const auto records = read_usb_line_records(cut, usb_driver::cp210x);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records.begin()->second.bursts.size(), 1U);
    EXPECT_TRUE(records.begin()->second.sent.empty());
}

// QEMU's trace of two FTDI adapters as recorded (the second's working
// settings and restored flow control changed, to read every field): each
// enumerated more than once (its slot given again), the driver's
// SET_FLOW_CTRL alone at each last close, and the requests of devices with
// no address yet (dev 0:0).
const char *const ftdi_trace =
    "17608@1798253397.064145:usb_xhci_slot_address slotid 1, port 1\n"
    "17608@1798253397.064259:usb_serial_set_flow_control dev 0:0 flow control 0\n"
    "17608@1798253397.077294:usb_xhci_slot_address slotid 2, port 2\n"
    "17608@1798253401.797323:usb_serial_set_flow_control dev 0:1 flow control 0\n"
    "17608@1798253401.925899:usb_xhci_slot_address slotid 1, port 1\n"
    "17608@1798253402.065959:usb_xhci_slot_address slotid 1, port 1\n"
    "17608@1798253402.101854:usb_serial_set_flow_control dev 0:2 flow control 0\n"
    "17608@1798253402.228535:usb_xhci_slot_address slotid 2, port 2\n"
    "17608@1798253402.570518:usb_serial_set_flow_control dev 0:1 flow control 0\n"
    "17608@1798253402.570873:usb_serial_set_data dev 0:1 parity N, data bits 8, stop bits 1\n"
    "17608@1798253402.571194:usb_serial_set_baud dev 0:1 baud rate 9600\n"
    "17608@1798253402.571327:usb_serial_set_flow_control dev 0:1 flow control 4\n"
    "17608@1798253402.571332:usb_serial_set_xonxoff dev 0:1 xon 0x11 xoff 0x13\n"
    "17608@1798253402.579098:usb_serial_set_data dev 0:1 parity E, data bits 8, stop bits 1\n"
    "17608@1798253402.579484:usb_serial_set_baud dev 0:1 baud rate 38400\n"
    "17608@1798253402.579618:usb_serial_set_flow_control dev 0:1 flow control 0\n"
    "17608@1798253405.589618:usb_serial_set_data dev 0:1 parity N, data bits 8, stop bits 1\n"
    "17608@1798253405.590001:usb_serial_set_baud dev 0:1 baud rate 9600\n"
    "17608@1798253405.590242:usb_serial_set_flow_control dev 0:1 flow control 4\n"
    "17608@1798253405.590263:usb_serial_set_xonxoff dev 0:1 xon 0x11 xoff 0x13\n"
    "17608@1798253405.591749:usb_serial_set_flow_control dev 0:1 flow control 0\n"
    "17608@1798253405.595796:usb_serial_set_flow_control dev 0:2 flow control 0\n"
    "17608@1798253405.596722:usb_serial_set_data dev 0:2 parity N, data bits 8, stop bits 1\n"
    "17608@1798253405.596908:usb_serial_set_baud dev 0:2 baud rate 9600\n"
    "17608@1798253405.597152:usb_serial_set_flow_control dev 0:2 flow control 4\n"
    "17608@1798253405.597779:usb_serial_set_data dev 0:2 parity O, data bits 7, stop bits 2\n"
    "17608@1798253405.597870:usb_serial_set_baud dev 0:2 baud rate 38400\n"
    "17608@1798253405.597903:usb_serial_set_flow_control dev 0:2 flow control 1\n"
    "17608@1798253408.603131:usb_serial_set_data dev 0:2 parity N, data bits 8, stop bits 1\n"
    "17608@1798253408.603480:usb_serial_set_baud dev 0:2 baud rate 9600\n"
    "17608@1798253408.603558:usb_serial_set_flow_control dev 0:2 flow control 2\n"
    "17608@1798253408.603797:usb_serial_set_flow_control dev 0:2 flow control 0\n";

TEST(ftdi_trace, each_root_port_has_its_bursts_and_a_flow_request_alone_is_none)
{
    auto bursts = read_ftdi_bursts(ftdi_trace);
    ASSERT_EQ(bursts.size(), 2U);
    std::vector<line_settings> first;
    for (const settings_burst &burst : bursts["1"])
        first.push_back(burst.settings);
    EXPECT_EQ(first, (std::vector<line_settings>{line(9600, 8, 'N', 1, "XON/XOFF"),
                                                 line(38400, 8, 'E', 1, "none"),
                                                 line(9600, 8, 'N', 1, "XON/XOFF")}));
    std::vector<line_settings> second;
    for (const settings_burst &burst : bursts["2"])
        second.push_back(burst.settings);
    EXPECT_EQ(second, (std::vector<line_settings>{line(9600, 8, 'N', 1, "XON/XOFF"),
                                                  line(38400, 7, 'O', 2, "RTS/CTS"),
                                                  line(9600, 8, 'N', 1, "DTR/DSR")}));

    // The times are each burst's first request, which the silent-port rows
    // measure the read time-out by.
    std::optional<port_use> use = read_port_use(bursts["1"]);
    ASSERT_TRUE(use);
    EXPECT_EQ(use->before, line(9600, 8, 'N', 1, "XON/XOFF"));
    EXPECT_EQ(use->working, line(38400, 8, 'E', 1, "none"));
    EXPECT_DOUBLE_EQ(use->working_time, 1798253402.579098);
    EXPECT_DOUBLE_EQ(use->restore_time, 1798253405.589618);
}

TEST(port_use, needs_three_bursts_and_takes_the_last_three)
{
    std::vector<settings_burst> bursts = {{.time = 1, .settings = line(300, 7, 'O', 2)},
                                          {.time = 2, .settings = line(9600, 8, 'N', 1)}};
    EXPECT_FALSE(read_port_use(bursts));
    bursts.push_back({.time = 3, .settings = line(38400, 8, 'E', 1)});
    bursts.push_back({.time = 4, .settings = line(9600, 8, 'N', 1)});
    std::optional<port_use> use = read_port_use(bursts);
    ASSERT_TRUE(use);
    EXPECT_EQ(use->before, line(9600, 8, 'N', 1));
    EXPECT_EQ(use->working, line(38400, 8, 'E', 1));
    EXPECT_EQ(use->restored, line(9600, 8, 'N', 1));
    EXPECT_EQ(use->working_time, 3);
    EXPECT_EQ(use->restore_time, 4);
}

} // namespace
