// Bytes as the simulator's command line writes them and as its trace shows
// them.
//
//   parse_byte(text, byte)     one character, or 0xNN; false when it is neither
//   parse_bytes(text, bytes)   text with the escapes \xNN \n \r \t \0 \\;
//                              false at a bad or unfinished escape
//   format_bytes(bytes)        "hex... |printable|": two lower-case digits a
//                              byte, space-separated, then the bytes with
//                              anything outside printable ASCII shown as '.'
#pragma once

#include <string>
#include <string_view>

bool parse_byte(std::string_view text, unsigned char &byte);
bool parse_bytes(std::string_view text, std::string &bytes);
std::string format_bytes(std::string_view bytes);
