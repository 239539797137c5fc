// The program's report: every line it prints, on standard output or standard
// error, has its result noted here, so that a line the system would not take
// is remembered. A run whose report was lost must not end as if it were whole.
//
//   note_printed(result)   the result of one printf or fputs: a failure is
//                          remembered, with its errno
//   report_error()         the error of the first line that could not be
//                          written, or 0 when every line went out
#pragma once

void note_printed(int result);
int report_error();
