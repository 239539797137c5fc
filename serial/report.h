// The program's report: every line it prints, on standard output or standard
// error, goes through here, so that a line the system would not take is
// remembered. A run whose report was lost must not end as if it were whole.
//
//   report(stream, format, ...)   printf to stream; a failure is noted
//   report_error()                the error of the first line that could not be
//                                 written, or 0 when every line went out
#pragma once

#include <cstdio>

[[gnu::format(printf, 2, 3)]] void report(FILE *stream, const char *format, ...);
int report_error();
