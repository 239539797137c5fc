#include "sim/line_marks.h"

namespace
{

constexpr char mark_escape = '\xff';
constexpr char mark_flag = '\0';

} // namespace

std::string take_marked(line_tally &tally, std::string_view bytes)
{
    std::string data;
    for (char byte : bytes) {
        switch (tally.at) {
        case line_tally::state::plain:
            if (byte == mark_escape)
                tally.at = line_tally::state::after_escape;
            else
                data += byte;
            continue;
        case line_tally::state::after_escape:
            tally.at = line_tally::state::plain;
            if (byte == mark_flag) {
                tally.at = line_tally::state::after_mark;
                continue;
            }
            // The doubled 0xff of a real one. The kernel writes nothing else
            // after the escape; should it, the escape is kept as data too.
            data += mark_escape;
            if (byte != mark_escape)
                data += byte;
            continue;
        case line_tally::state::after_mark:
            tally.at = line_tally::state::plain;
            // A damaged byte is still handed on as its data bits say, as a
            // device's UART hands its firmware what it received.
            if (byte == '\0') {
                ++tally.breaks;
            } else {
                ++tally.damaged;
                data += byte;
            }
            continue;
        }
    }
    tally.received += data;
    return data;
}
