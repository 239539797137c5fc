#include "sim/station_report.h"

#include "device/protocol.h"
#include "sim/line_settings.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{

// What one whole run of the program sends.
std::string whole_run()
{
    return std::string(1, static_cast<char>(identify_request)) +
           std::string(query_count, static_cast<char>(query_request));
}

std::string counted(int count, const std::string &thing)
{
    return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

std::string hex_byte(unsigned char byte)
{
    char text[sizeof "0xNN"];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return text;
}

std::string errors_line(const line_tally &tally, const line_counts &counts)
{
    if (counts.known) {
        if (counts.parity + counts.framing + counts.breaks + counts.overruns == 0 &&
            tally.damaged + tally.breaks == 0)
            return "errors: none";
        return "errors: " + counted(counts.parity, "parity error") + ", " +
               counted(counts.framing, "framing error") + ", " + counted(counts.breaks, "break") +
               ", " + counted(counts.overruns, "overrun");
    }
    if (tally.damaged + tally.breaks == 0)
        return "errors: none";
    return "errors: " + counted(tally.damaged, "byte") + " with a parity or framing error, " +
           counted(tally.breaks, "break");
}

// Each kind of error, in words: what the other side does wrong.
std::vector<std::string> error_meanings(const line_tally &tally, const line_counts &counts)
{
    std::vector<std::string> meanings;
    std::string of_all = " of " + counted(static_cast<int>(tally.received.size()), "byte");
    int parity = counts.known ? counts.parity : 0;
    int framing = counts.known ? counts.framing : 0;
    int unsorted = counts.known ? 0 : tally.damaged;
    int breaks = counts.known ? std::max(counts.breaks, tally.breaks) : tally.breaks;
    // Marked bytes the driver did not sort (it counts fewer than it marks).
    if (counts.known && tally.damaged > parity + framing)
        unsorted = tally.damaged - parity - framing;
    if (parity > 0)
        meanings.push_back(std::to_string(parity) + of_all +
                           " came with a parity error: the other side does not send even "
                           "parity at 38400 baud");
    if (framing > 0)
        meanings.push_back(std::to_string(framing) + of_all +
                           " came with a framing error: the other side does not send at 38400 "
                           "baud, or not 8 data bits, even parity and 1 stop bit");
    if (unsorted > 0)
        meanings.push_back(std::to_string(unsorted) + of_all +
                           " came with a parity or framing error: the other side does not send "
                           "38400 baud, 8 data bits, even parity, 1 stop bit");
    if (breaks > 0)
        meanings.push_back(counted(breaks, "break") +
                           " came: the other side held its line at space, as one that is "
                           "switched off, unplugged or sending a break does");
    if (counts.known && counts.overruns > 0)
        meanings.push_back(counted(counts.overruns, "byte") +
                           " lost to overruns: this port could not take them as fast as they came");
    return meanings;
}

bool any_error(const line_tally &tally, const line_counts &counts)
{
    return tally.damaged + tally.breaks > 0 ||
           (counts.known && counts.parity + counts.framing + counts.breaks + counts.overruns > 0);
}

// How far what came is from one whole run, in words; "" when it is one.
std::string run_meaning(const std::string &received)
{
    const std::string run = whole_run();
    if (received == run)
        return "";
    if (received.empty())
        return "no byte came: see that zuvo-test runs on the station's port and that the cable "
               "is a null-modem one (a straight cable joins the two sending lines)";
    if (run.starts_with(received))
        return "0x01 and " + std::to_string(received.size() - 1) + " of " +
               std::to_string(query_count) + " 'A' came: the run was cut short";
    std::string repeated = run;
    while (repeated.size() < received.size())
        repeated += run;
    if (received == repeated)
        return std::to_string(received.size() / run.size()) +
               " whole runs came, not one: start zuvo-sim afresh for each run it is to judge";
    size_t at = 0;
    while (at < received.size() && at < run.size() && received[at] == run[at])
        ++at;
    if (at == run.size())
        return "a whole run came, then " +
               counted(static_cast<int>(received.size() - run.size()), "byte") + " more";
    return "not one run: byte " + std::to_string(at + 1) + " is " +
           hex_byte(static_cast<unsigned char>(received[at])) + " where " +
           hex_byte(static_cast<unsigned char>(run[at])) + " was due";
}

} // namespace

station_verdict judge_station(const line_tally &tally, const line_counts &counts, bool hung_up,
                              const struct termios &line)
{
    std::vector<std::string> lines{
        "received: " + counted(static_cast<int>(tally.received.size()), "byte"),
        "line: " + describe_settings(line),
        errors_line(tally, counts),
    };
    for (std::string &meaning : error_meanings(tally, counts))
        lines.push_back(std::move(meaning));
    if (hung_up)
        lines.push_back("the port hung up: its adapter was unplugged, or its driver gave it up");
    std::string run = run_meaning(tally.received);
    if (!run.empty())
        lines.push_back(run);

    station_verdict verdict;
    std::string said;
    if (any_error(tally, counts)) {
        verdict.status = exit_line_errors;
        said = "line errors";
    } else if (hung_up) {
        verdict.status = exit_hung_up;
        said = "hung up";
    } else if (!run.empty()) {
        verdict.status = exit_no_whole_run;
        said = "no whole run";
    } else {
        verdict.status = exit_clean_run;
        said = "one whole, clean run: the station works";
    }
    lines.push_back("verdict: " + said);
    for (const std::string &text : lines)
        verdict.report += text + "\n";
    return verdict;
}
