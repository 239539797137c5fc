// The test run: what the program does once discovery has had its say.
//
//   test_zuvo(found)        store found in fd; when it is -1 report "ZUVO Open
//                           Failed" and return 1; otherwise make the query
//                           exchanges, print each reply, restore the port and
//                           return 0. The result is the exit status.
//   check_report(status)    status, when every line of the report was written;
//                           otherwise "zuvo-test: cannot write the report: ..."
//                           on standard error and 1
#pragma once

inline constexpr int exit_ran = 0;
inline constexpr int exit_no_device = 1;
inline constexpr int exit_report_lost = 1;

int test_zuvo(int found);
int check_report(int status);
