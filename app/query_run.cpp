#include "app/query_run.h"

#include "device/protocol.h"
#include "serial/link.h"

#include <cstdio>

int test_zuvo(int found)
{
    fd = found;
    if (fd < 0) {
        std::fputs("ZUVO Open Failed", stderr);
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
        std::printf("res = %c\n", reply);
    }
    close_zuvo();
    return exit_ran;
}
