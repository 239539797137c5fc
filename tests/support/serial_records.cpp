#include "tests/support/serial_records.h"

#include "tests/support/files.h"
#include "tests/support/serial_record_text.h"
#include "tests/support/started_as.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#ifndef ZUVO_SERIAL_RECORD_DOUBLE
#error "ZUVO_SERIAL_RECORD_DOUBLE must name the built serial-record double"
#endif

struct serial_struct distinctive_record(int which)
{
    struct serial_struct r;
    std::memset(&r, 0, sizeof r);
    const int k = which * 0x100;
    r.type = 0x11 + k;
    r.line = 0x12 + k;
    r.port = static_cast<unsigned>(0x13 + k);
    r.irq = 0x14 + k;
    // Flags a driver keeps beside the one the run sets: spd_hi, skip_test,
    // hup_notify and, for the odd ones, the fourport bit.
    r.flags = ASYNC_SPD_HI | ASYNC_SKIP_TEST | ASYNC_HUP_NOTIFY | (which % 2 != 0 ? 0x2 : 0);
    r.xmit_fifo_size = 0x15 + k;
    r.custom_divisor = 0x16 + k;
    r.baud_base = 0x17 + k;
    r.close_delay = static_cast<unsigned short>(0x18 + k);
    r.io_type = static_cast<char>(0x19 + which);
    r.reserved_char[0] = static_cast<char>(0x1a + which);
    r.hub6 = 0x1b + k;
    r.closing_wait = static_cast<unsigned short>(0x1c + k);
    r.closing_wait2 = static_cast<unsigned short>(0x1d + k);
    r.iomem_base = reinterpret_cast<unsigned char *>(static_cast<std::uintptr_t>(0x1e00 + k));
    r.iomem_reg_shift = static_cast<unsigned short>(0x1f + k);
    r.port_high = static_cast<unsigned>(0x20 + k);
    r.iomap_base = static_cast<unsigned long>(0x21 + k);
    return r;
}

std::string record_line(const struct serial_struct &record)
{
    char text[record_text_room];
    size_t length = record_text(record, text);
    return std::string(text, length);
}

struct serial_struct with_flag(struct serial_struct record)
{
    record.flags |= ASYNC_LOW_LATENCY;
    return record;
}

serial_records::serial_records(std::string folder) : folder_(std::move(folder)) {}

std::string serial_records::file_of(const std::string &device, const std::string &suffix) const
{
    struct stat found = {};
    if (stat(device.c_str(), &found) != 0)
        return "";
    return folder_ + "/" + std::to_string(major(found.st_rdev)) + "." +
           std::to_string(minor(found.st_rdev)) + "." + suffix;
}

bool serial_records::place(const std::string &device, const serial_record_plan &plan) const
{
    std::string record = file_of(device, "record");
    if (record.empty())
        return false;
    std::ofstream(record, std::ios::binary)
        .write(reinterpret_cast<const char *>(&plan.start), sizeof plan.start);
    std::string refusals = std::string(plan.refuse_get ? "g" : "") + (plan.refuse_set ? "s" : "");
    if (!refusals.empty())
        std::ofstream(file_of(device, "refuse")) << refusals;
    if (!plan.signal.empty())
        std::ofstream(file_of(device, "signal")) << plan.signal << "\n";
    return whole_file(record).value_or("").size() == sizeof plan.start;
}

std::optional<struct serial_struct> serial_records::now(const std::string &device) const
{
    std::string bytes = whole_file(file_of(device, "record")).value_or("");
    struct serial_struct record;
    if (bytes.size() != sizeof record)
        return std::nullopt;
    std::memcpy(&record, bytes.data(), sizeof record);
    return record;
}

std::vector<std::string> serial_records::log(const std::string &device) const
{
    std::vector<std::string> lines;
    std::istringstream text(whole_file(file_of(device, "log")).value_or(""));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

std::string serial_records::now_line(const std::string &device) const
{
    std::optional<struct serial_struct> record = now(device);
    return record ? record_line(*record) : "no record";
}

bool serial_records::signal_sent(const std::string &device) const
{
    // The double takes its signal file away as it sends the signal.
    std::string file = file_of(device, "signal");
    return !file.empty() && !exists(file);
}

std::vector<std::string> sets_in(const std::vector<std::string> &log)
{
    std::vector<std::string> sets;
    for (const std::string &line : log)
        if (line.starts_with("set "))
            sets.push_back(line);
    return sets;
}

std::string port_before_last_set(const std::vector<std::string> &log)
{
    std::string before;
    std::string last;
    for (const std::string &line : log) {
        if (line.starts_with("set "))
            last = before;
        before = line.starts_with("port ") ? line : "";
    }
    return last;
}

std::string port_line(int exclusive, unsigned int cflag)
{
    char text[record_text_room];
    size_t length = port_text(exclusive, cflag, text);
    return std::string(text, length);
}

std::vector<std::string> preloaded(const std::string &folder,
                                   const std::vector<std::string> &command)
{
    // A sanitizer's runtime would refuse to start behind a preloaded library.
    std::vector<std::string> words = {
        "/usr/bin/env", std::string("LD_PRELOAD=") + ZUVO_SERIAL_RECORD_DOUBLE,
        "ZUVO_SERIAL_RECORDS=" + folder, asan_options_with("verify_asan_link_order=0")};
    words.insert(words.end(), command.begin(), command.end());
    return words;
}
