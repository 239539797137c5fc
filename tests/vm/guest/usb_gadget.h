// The chip player's USB gadget: configfs gadget N on dummy_hcd's controller
// N with a chip's identity, and its FunctionFS function, one vendor-class
// interface with the chip's endpoints, mounted at a folder of its own.
//
//   identity_of(chip)             the chip's identity and endpoints; null for none
//   make_gadget(id, n, folder)    gadget N with that identity, its function at folder
//   open_endpoint(folder, index, flags)
//                                 endpoint file index + 1 (ep0 for -1), or die
//   descriptors(id), no_strings() what ep0 takes first, before it answers anything
//   index_of(id, role)            the endpoint file's index for a role; -1 for none
//   plug_in(n)                    gadget N onto its controller: the host sees the chip
//   pull_cable(n, unplugged)      gadget N off its controller and back 200 ms later,
//                                 unplugged set and the uptime at the pull in
//                                 /tmp/unplugged-N
#pragma once

#include "tests/vm/usb_chips.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// What an endpoint is for; FunctionFS numbers the endpoint files ep1, ep2, ...
// in the order of the descriptors.
enum class role { bulk_in, bulk_out, interrupt };

struct endpoint {
    role use;
    std::uint8_t address;
    std::uint16_t size;
};

// What makes the kernel bind the chip's own driver: the identity, and one
// vendor-class interface with the chip's endpoints.
struct identity {
    usb_chip kind;
    std::uint16_t vendor;
    std::uint16_t product;
    std::uint16_t device_release;
    std::vector<endpoint> endpoints;
};

const identity *identity_of(usb_chip chip);
void make_gadget(const identity &id, int n, const std::string &folder);
int open_endpoint(const std::string &folder, int index, int flags);
std::vector<std::uint8_t> descriptors(const identity &id);
std::vector<std::uint8_t> no_strings();
int index_of(const identity &id, role use);
void plug_in(int n);
void pull_cable(int n, std::atomic<bool> &unplugged);
