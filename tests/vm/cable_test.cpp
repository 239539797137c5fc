// The null-modem cable's model on its own: which bytes a receiver takes with
// a parity or framing error when the two ends' settings differ, and how a
// CP2102's line control word reads.
#include "tests/support/row_name.h"
#include "tests/vm/guest/cable.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>

namespace
{

constexpr uart_line line_8e1{38400, 8, parity_kind::even, 1};
constexpr uart_line line_8o1{38400, 8, parity_kind::odd, 1};
constexpr uart_line line_8n1{38400, 8, parity_kind::none, 1};
constexpr uart_line line_8e2{38400, 8, parity_kind::even, 2};
constexpr uart_line line_7e1{38400, 7, parity_kind::even, 1};
constexpr uart_line line_8m1{38400, 8, parity_kind::mark, 1};
constexpr uart_line line_8s1{38400, 8, parity_kind::space, 1};
constexpr uart_line slow_8e1{9600, 8, parity_kind::even, 1};

struct arrival_row {
    const char *name;
    uart_line sender;
    uart_line receiver;
    std::uint8_t sent;
    std::uint8_t received;
    std::optional<cable_fault> fault;
};

// A failing row is named, not dumped as bytes.
void PrintTo(const arrival_row &row, std::ostream *os)
{
    *os << row.name;
}

class cable_arrival : public testing::TestWithParam<arrival_row>
{
};

TEST_P(cable_arrival, gives_the_byte_and_its_line_error)
{
    const arrival_row &row = GetParam();
    const arrival got = arrive(row.sender, row.receiver, row.sent);
    EXPECT_EQ(got.byte, row.received);
    EXPECT_EQ(got.fault, row.fault);
}

// 'A' (0x41) has two ones, 0x01 one: even parity sends 0 and 1 after them.
INSTANTIATE_TEST_SUITE_P(
    rows, cable_arrival,
    testing::Values(
        arrival_row{"same_8e1_A", line_8e1, line_8e1, 0x41, 0x41, std::nullopt},
        arrival_row{"same_8e1_01", line_8e1, line_8e1, 0x01, 0x01, std::nullopt},
        arrival_row{"same_8e1_ff", line_8e1, line_8e1, 0xff, 0xff, std::nullopt},
        // The stop bit (1) lands in the parity slot.
        arrival_row{"8n1_into_8e1_A", line_8n1, line_8e1, 0x41, 0x41, cable_fault::parity},
        arrival_row{"8n1_into_8e1_01", line_8n1, line_8e1, 0x01, 0x01, std::nullopt},
        arrival_row{"8o1_into_8e1_A", line_8o1, line_8e1, 0x41, 0x41, cable_fault::parity},
        arrival_row{"8o1_into_8e1_01", line_8o1, line_8e1, 0x01, 0x01, cable_fault::parity},
        arrival_row{"8e1_into_8o1_A", line_8e1, line_8o1, 0x41, 0x41, cable_fault::parity},
        // The parity bit lands in the stop bit's place.
        arrival_row{"8e1_into_8n1_A", line_8e1, line_8n1, 0x41, 0x41, cable_fault::framing},
        arrival_row{"8e1_into_8n1_01", line_8e1, line_8n1, 0x01, 0x01, std::nullopt},
        arrival_row{"8e2_into_8e1", line_8e2, line_8e1, 0x41, 0x41, std::nullopt},
        arrival_row{"8e1_into_8e2", line_8e1, line_8e2, 0x41, 0x41, std::nullopt},
        // Seven data bits: the parity bit becomes the eighth data bit.
        arrival_row{"7e1_into_8e1_A", line_7e1, line_8e1, 0x41, 0x41, cable_fault::parity},
        arrival_row{"7e1_into_8e1_C1", line_7e1, line_8e1, 0xc1, 0x41, cable_fault::parity},
        // The eighth data bit lands in the parity slot, the parity bit in the stop
        // bit's place.
        arrival_row{"8e1_into_7e1_81", line_8e1, line_7e1, 0x81, 0x01, cable_fault::framing},
        arrival_row{"mark_into_space", line_8m1, line_8s1, 0x41, 0x41, cable_fault::parity},
        arrival_row{"space_into_8n1", line_8s1, line_8n1, 0x41, 0x41, cable_fault::framing},
        arrival_row{"9600_into_38400", slow_8e1, line_8e1, 0x41, 0x41, cable_fault::framing},
        arrival_row{"38400_into_9600", line_8e1, slow_8e1, 0x01, 0x01, cable_fault::framing}),
    by_row_name);

struct line_control_row {
    const char *name;
    std::uint16_t word;
    unsigned data_bits;
    parity_kind parity;
    unsigned stop_bits;
};

void PrintTo(const line_control_row &row, std::ostream *os)
{
    *os << row.name;
}

class cp2102_line_control : public testing::TestWithParam<line_control_row>
{
};

TEST_P(cp2102_line_control, reads_data_parity_and_stop_bits)
{
    const line_control_row &row = GetParam();
    const uart_line line = cp2102_line(38400, row.word);
    EXPECT_EQ(line.baud, 38400u);
    EXPECT_EQ(line.data_bits, row.data_bits);
    EXPECT_EQ(line.parity, row.parity);
    EXPECT_EQ(line.stop_bits, row.stop_bits);
}

INSTANTIATE_TEST_SUITE_P(rows, cp2102_line_control,
                         testing::Values(line_control_row{"8n1", 0x0800, 8, parity_kind::none, 1},
                                         line_control_row{"8o1", 0x0810, 8, parity_kind::odd, 1},
                                         line_control_row{"8e1", 0x0820, 8, parity_kind::even, 1},
                                         line_control_row{"8m1", 0x0830, 8, parity_kind::mark, 1},
                                         line_control_row{"8s1", 0x0840, 8, parity_kind::space, 1},
                                         line_control_row{"7e2", 0x0722, 7, parity_kind::even, 2},
                                         line_control_row{"5n1_5", 0x0501, 5, parity_kind::none,
                                                          2}),
                         by_row_name);

// ftdi_sio's divisors and SET_DATA words for the lines its chip is set to:
// 9600 8N1 at the open, the working 38400 8E1, and others.
struct ft232r_row {
    const char *name;
    std::uint32_t divisor;
    std::uint16_t data;
    uart_line line;
};

void PrintTo(const ft232r_row &row, std::ostream *os)
{
    *os << row.name;
}

class ft232r_divisor_and_data : public testing::TestWithParam<ft232r_row>
{
};

TEST_P(ft232r_divisor_and_data, read_as_the_chip_makes_its_line)
{
    const ft232r_row &row = GetParam();
    const uart_line line = ft232r_line(row.divisor, row.data);
    EXPECT_EQ(line.baud, row.line.baud);
    EXPECT_EQ(line.data_bits, row.line.data_bits);
    EXPECT_EQ(line.parity, row.line.parity);
    EXPECT_EQ(line.stop_bits, row.line.stop_bits);
}

INSTANTIATE_TEST_SUITE_P(
    rows, ft232r_divisor_and_data,
    testing::Values(ft232r_row{"9600_8n1", 0x4138, 0x0008, {9600, 8, parity_kind::none, 1}},
                    ft232r_row{"38400_8e1", 0xc04e, 0x0208, {38400, 8, parity_kind::even, 1}},
                    ft232r_row{"19200_7o2", 0x809c, 0x1107, {19200, 7, parity_kind::odd, 2}},
                    ft232r_row{"115385_8s1", 0x001a, 0x0408, {115385, 8, parity_kind::space, 1}},
                    ft232r_row{"3000000_8m1", 0x0000, 0x0308, {3000000, 8, parity_kind::mark, 1}},
                    ft232r_row{
                        "2000000_8n1_5", 0x0001, 0x0808, {2000000, 8, parity_kind::none, 2}}),
    by_row_name);

} // namespace
