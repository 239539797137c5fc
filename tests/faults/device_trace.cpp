#include "tests/faults/device_trace.h"

#include "device/protocol.h"
#include "tests/faults/fault_case.h"

#include <cstdio>
#include <limits>

namespace
{

std::string stamp(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%10.6f", seconds);
    return text;
}

std::string hex(const std::string &bytes)
{
    std::string text;
    for (unsigned char byte : bytes) {
        char two[4];
        std::snprintf(two, sizeof two, "%02x", byte);
        if (!text.empty())
            text += ' ';
        text += two;
    }
    return text;
}

} // namespace

std::string format_trace(const device_trace &trace)
{
    std::string text;
    size_t view = 0;
    auto show_views_until = [&](double at) {
        for (; view < trace.views.size() && trace.views[view].at < at; ++view) {
            const descriptor_view &v = trace.views[view];
            text += stamp(v.at - trace.started) + " " + candidate_paths[v.port] + " fds of " +
                    v.comm + (v.is_program ? "" : " (not the program)") + ":";
            for (const held_descriptor &held : v.held)
                text += " " + std::to_string(held.number) + "->" + held.target +
                        (held.is_port ? "(port)" : "");
            text += "\n";
        }
    };
    for (const trace_event &event : trace.events) {
        show_views_until(event.at);
        text += stamp(event.at - trace.started) + " " + candidate_paths[event.port];
        switch (event.kind) {
        case event_kind::received:
            text += " <- " + hex(event.bytes) + " |" + c_escaped(event.bytes) + "|\n";
            break;
        case event_kind::sent:
            text += " -> " + hex(event.bytes) + " |" + c_escaped(event.bytes) + "|\n";
            break;
        case event_kind::unplugged:
            text += " unplugged\n";
            break;
        }
    }
    show_views_until(std::numeric_limits<double>::infinity());
    text += stamp(trace.exited - trace.started) + " program ended\n";
    return text;
}
