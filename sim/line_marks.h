// What a real serial line brings, read with PARMRK: the kernel marks a byte
// that came with a parity or framing error as 0xff 0x00 BYTE and a break as
// 0xff 0x00 0x00, and doubles a real 0xff, so nothing the line carries is
// lost or taken for a mark.
//
//   line_tally                      the data bytes and the errors counted
//   take_marked(tally, bytes)       add one read's bytes to the tally; a mark
//                                   split across two reads is whole again;
//                                   the data bytes of this read, returned
#pragma once

#include <string>
#include <string_view>

struct line_tally {
    std::string received; // every data byte, one that came damaged as its data
    int damaged = 0;      // bytes marked: a parity or framing error
    int breaks = 0;       // marks with no data: a break, or a damaged zero byte

    // Where a mark was cut by the end of a read.
    enum class state { plain, after_escape, after_mark };
    state at = state::plain;

    bool operator==(const line_tally &) const = default;
};

std::string take_marked(line_tally &tally, std::string_view bytes);
