#include "tests/support/oracle.h"

namespace printed
{

std::string opened(const std::string &path)
{
    return std::string(opened_prefix) + path + "\n";
}

std::string error_opening(const std::string &path)
{
    return "ERROR opening " + path + "\n";
}

std::string read_err(int port)
{
    // Hex by hand, so the oracle shares no format string with the program.
    static const char digits[] = "0123456789abcdef";
    unsigned value = static_cast<unsigned>(port);
    std::string hex;
    do {
        hex.insert(hex.begin(), digits[value % 16]);
        value /= 16;
    } while (value != 0);
    return "Read ERR " + hex + "\n";
}

std::string response(char first)
{
    return std::string("Response = ") + first + "\n";
}

std::string found(const std::string &version)
{
    return "Found ZUVO Version : " + version + "\n";
}

std::string res(char reply)
{
    return std::string(res_prefix) + reply + "\n";
}

std::string report(int port, const pass_replies &passes)
{
    // One byte for the whole loop: a pass that brings nothing shows what
    // the pass before it showed.
    char shown = '\0';
    std::string lines;
    for (const std::optional<char> &reply : passes) {
        if (reply.has_value())
            shown = *reply;
        else
            lines += read_err(port);
        lines += res(shown);
    }
    return lines;
}

} // namespace printed
