// The device side's record of a case: every byte each port received and
// sent, when, and what the program held open when its requests arrived.
//
//   trace_event         one read or write on a port's master, or its unplugging
//   descriptor_view     the program's open descriptors, seen as a request arrived
//   device_trace        all of it, in the order it happened
//   format_trace(t)     one line per event, times from the program's start
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

enum class event_kind {
    received,  // bytes the program wrote to the port
    sent,      // bytes the device wrote, in one write
    unplugged, // the master was closed: the port hung up
};

struct trace_event {
    double at = 0; // steady-clock seconds
    int port = 0;  // index into the candidate paths
    event_kind kind = event_kind::received;
    std::string bytes;
};

struct held_descriptor {
    int number = 0;
    bool is_port = false; // the pty slave of the port whose request arrived
    std::string target;   // where /proc's link points, for messages
};

struct descriptor_view {
    double at = 0;
    int port = 0;
    unsigned char request = 0;
    std::string comm;        // /proc/PID/comm of the process looked at
    bool is_program = false; // /proc/PID/exe is the program under test
    std::vector<held_descriptor> held;
};

struct device_trace {
    double started = 0; // the program was started, steady-clock seconds
    double exited = 0;  // and had ended
    std::vector<trace_event> events;
    std::vector<descriptor_view> views;
};

std::string format_trace(const device_trace &trace);
