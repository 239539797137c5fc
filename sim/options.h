// The simulator's command line.
//
//   sim_options                     what the device does, as the options ask
//   default_version()               the version text a plain device reports
//   parse_options(args, options)    fill options from the arguments after the
//                                   program name; "" when they all made sense,
//                                   else the one line that names the bad one
//   help_text()                     the --help page
#pragma once

#include "device/protocol.h"

#include <span>
#include <string>

// How a query request is answered.
enum class reply_kind {
    fixed,     // always reply_byte
    counter,   // the pass counter, 0..255
    printable, // the pass counter mapped onto '!'..'~'
};

// -1 in a count: no such limit.
inline constexpr int no_limit = -1;

std::string default_version();

struct sim_options {
    std::string port; // a real serial port to play the device on; "": a pty
    std::string link;
    unsigned char id_byte = identify_answer;
    std::string version = default_version();
    std::string extra;
    int version_delay_ms = 0;
    int byte_gap_us = 0; // 0: each answer in one write
    bool silent = false;
    reply_kind reply = reply_kind::printable;
    unsigned char reply_byte = 0;
    int silent_after = no_limit;
    int hang_up_after = no_limit;
    std::string stale;
    unsigned long start_baud = 0; // 0: the speed a fresh pseudo-terminal has
    bool start_echo = false;
    bool trace = false;
    bool trace_words = false;
    bool help = false;

    bool operator==(const sim_options &) const = default;
};

std::string parse_options(std::span<const char *const> args, sim_options &options);
std::string help_text();
