// The tests' side of the serial-record double (serial_record_double.cpp): a
// record placed for a chosen device, what the program did with it read back,
// and a command started with the double preloaded.
//
//   distinctive_record(which)     a record with every field its own value,
//                                 different for each which, the low-latency
//                                 flag clear and other flags set
//   record_line(record)           the record as the double's log writes it
//   with_flag(record)             the same with ASYNC_LOW_LATENCY set
//   serial_records(folder)        the double's folder; place(device, plan)
//                                 chooses the device at that path (by its
//                                 device number) with a record of its own;
//                                 now(device) the record it has (now_line:
//                                 as record_line writes it), log(device)
//                                 the calls it got, in order; signal_sent(device)
//                                 whether the signal of its plan went out
//   sets_in(log)                  the log's TIOCSSERIAL lines alone
//   port_before_last_set(log)     the line on the port the double wrote as it
//                                 was given the last record: "port
//                                 exclusive=0x1 cflag=0x8bf"; empty if none
//   port_line(exclusive, cflag)   such a line
//   preloaded(folder, command)    command behind env(1), with the double
//                                 preloaded and its folder named
#pragma once

#include <linux/serial.h>
#include <optional>
#include <string>
#include <vector>

struct serial_struct distinctive_record(int which);
std::string record_line(const struct serial_struct &record);
struct serial_struct with_flag(struct serial_struct record);

struct serial_record_plan {
    struct serial_struct start = distinctive_record(0);
    bool refuse_get = false;
    bool refuse_set = false;
    // A signal the double sends the program at its Nth TIOCSSERIAL of this
    // device, "N after SIG" or "N before SIG"; empty: none.
    std::string signal = {};
};

class serial_records
{
  public:
    explicit serial_records(std::string folder);
    // False, with errno, when the device or the folder cannot be used.
    bool place(const std::string &device, const serial_record_plan &plan) const;
    std::optional<struct serial_struct> now(const std::string &device) const;
    // The record it has as record_line writes it, "no record" when none.
    std::string now_line(const std::string &device) const;
    std::vector<std::string> log(const std::string &device) const;
    bool signal_sent(const std::string &device) const;
    const std::string &folder() const
    {
        return folder_;
    }

  private:
    std::string file_of(const std::string &device, const std::string &suffix) const;
    std::string folder_;
};

std::vector<std::string> sets_in(const std::vector<std::string> &log);
std::string port_before_last_set(const std::vector<std::string> &log);
std::string port_line(int exclusive, unsigned int cflag);
std::vector<std::string> preloaded(const std::string &folder,
                                   const std::vector<std::string> &command);
