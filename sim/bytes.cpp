#include "sim/bytes.h"

#include <cstdio>

namespace
{

constexpr int hex_base = 16;
constexpr int first_letter_digit = 10; // the value of 'a' and 'A'

// The characters that show as themselves: space through '~'.
constexpr unsigned char first_printable = 0x20;
constexpr unsigned char last_printable = 0x7e;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + first_letter_digit;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + first_letter_digit;
    return -1;
}

// Exactly two digits, so "\x4142" reads as 'A' then "42", never as one
// oversized byte.
bool parse_hex_pair(std::string_view digits, unsigned char &byte)
{
    if (digits.size() != 2)
        return false;
    int high = hex_digit(digits[0]);
    int low = hex_digit(digits[1]);
    if (high < 0 || low < 0)
        return false;
    byte = static_cast<unsigned char>(high * hex_base + low);
    return true;
}

bool is_printable(unsigned char c)
{
    return c >= first_printable && c <= last_printable;
}

} // namespace

bool parse_byte(std::string_view text, unsigned char &byte)
{
    if (text.size() == 1) {
        byte = static_cast<unsigned char>(text[0]);
        return true;
    }
    if (text.size() == 4 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return parse_hex_pair(text.substr(2), byte);
    return false;
}

bool parse_bytes(std::string_view text, std::string &bytes)
{
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            result += text[i];
            continue;
        }
        if (++i == text.size())
            return false;
        switch (text[i]) {
        case 'n':
            result += '\n';
            break;
        case 'r':
            result += '\r';
            break;
        case 't':
            result += '\t';
            break;
        case '0':
            result += '\0';
            break;
        case '\\':
            result += '\\';
            break;
        case 'x': {
            unsigned char byte = 0;
            if (!parse_hex_pair(text.substr(i + 1, 2), byte))
                return false;
            result += static_cast<char>(byte);
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    bytes = result;
    return true;
}

std::string format_bytes(std::string_view bytes)
{
    std::string hex;
    std::string shown;
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        if (!hex.empty())
            hex += ' ';
        hex += digits;
        shown += is_printable(byte) ? c : '.';
    }
    return hex + " |" + shown + "|";
}
