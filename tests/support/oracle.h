// The tests' oracle: what zuvo-test prints and sends, written from its
// documented messages and never from its code. A changed message is one
// edit here. Reading files and ports back is tests/support/files.h.
//
//   printed::opened(path)          "Opened Device PATH\n"          standard output
//   printed::error_opening(path)   "ERROR opening PATH\n"          standard error
//   printed::read_err(port)        "Read ERR X\n", X the descriptor in
//                                  lower-case hex                  standard output
//   printed::response(first)       "Response = C\n"                standard error
//   printed::found(version)        "Found ZUVO Version : V\n"      standard error
//   printed::res(reply)            "res = C\n"                     standard output
//   printed::replies(first, last, reply_of)
//                                  the res lines of passes first..last
//   printed::report(port, passes)  the loop's lines, each pass's reply or
//                                  silence given: a silent pass prints
//                                  "Read ERR" on port, then the reply before
//                                  it again, the first pass a zero byte
//   printed::passes_where(reply_of, silent)
//                                  a whole run's passes, each answered by
//                                  reply_of(pass) unless silent(pass)
//   printed::silent_from(first)    silent: the passes from first on
//   printed::open_failed           "ZUVO Open Failed", no line end standard error
//   printed::report_lost(why)      "zuvo-test: cannot write the report: WHY\n"
//                                                                  standard error
//   read_time_out                  the documented bound on one wait for the
//                                  device, in seconds; each tier names its own slack
//   requests::identification       the identification request, as the device receives it
//   requests::queries(count)       count query requests
#pragma once

#include "device/protocol.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A silent port costs this much, not more, at every read.
inline constexpr double read_time_out = 3.0;

namespace printed
{

inline constexpr std::string_view opened_prefix = "Opened Device ";
inline constexpr std::string_view res_prefix = "res = ";
inline const std::string open_failed = "ZUVO Open Failed";

inline std::string report_lost(const std::string &why)
{
    return "zuvo-test: cannot write the report: " + why + "\n";
}

std::string opened(const std::string &path);
std::string error_opening(const std::string &path);
std::string read_err(int port);
std::string response(char first);
std::string found(const std::string &version);
std::string res(char reply);

template <typename reply_of> std::string replies(int first, int last, reply_of reply)
{
    std::string lines;
    for (int pass = first; pass <= last; ++pass)
        lines += res(static_cast<char>(reply(pass)));
    return lines;
}

// What the device gave each pass of the loop: its reply, or nothing.
using pass_replies = std::vector<std::optional<char>>;

std::string report(int port, const pass_replies &passes);

template <typename reply_of, typename silent_at>
pass_replies passes_where(reply_of reply, silent_at silent)
{
    pass_replies passes;
    for (int pass = 0; pass < query_count; ++pass) {
        if (silent(pass))
            passes.emplace_back();
        else
            passes.emplace_back(static_cast<char>(reply(pass)));
    }
    return passes;
}

inline auto silent_from(int first)
{
    return [first](int pass) { return pass >= first; };
}

} // namespace printed

namespace requests
{

inline const std::string identification(1, static_cast<char>(identify_request));

inline std::string queries(int count)
{
    return std::string(static_cast<size_t>(count), static_cast<char>(query_request));
}

} // namespace requests
