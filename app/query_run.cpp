#include "app/query_run.h"

#include "device/protocol.h"
#include "serial/link.h"
#include "serial/report.h"

#include <cstdio>
#include <cstring>

int test_zuvo(int found)
{
    fd = found;
    if (fd < 0) {
        note_printed(std::fputs("ZUVO Open Failed", stderr));
        return exit_no_device;
    }

    // One byte for the whole loop: a pass whose read brings nothing prints
    // the previous pass's reply again, and the first pass a zero byte.
    unsigned char reply = 0;
    for (int pass = 0; pass < query_count; ++pass) {
        // Neither result shortens the run: the printed replies and the
        // "Read ERR" lines are the report.
        (void)swrite(static_cast<char>(query_request));
        (void)read_bytes(query_reply_length, &reply);
        note_printed(std::printf("res = %c\n", reply));
    }
    close_zuvo();
    return exit_ran;
}

int check_report(int status)
{
    // Checked once the port is given back: the device sees the same run
    // whether or not its report could be kept. A script that trusts the exit
    // status must not take a run whose report is gone for a whole one.
    int error = report_error();
    if (error == 0)
        return status;
    (void)std::fprintf(stderr, "zuvo-test: cannot write the report: %s\n", std::strerror(error));
    return exit_report_lost;
}
