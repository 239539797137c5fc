#include "serial/report.h"

#include <cerrno>
#include <cstdio>

namespace
{

// The first failure is the one worth naming: a disk that filled stays full,
// and later lines fail for the same reason.
int first_error = 0;

void remember(int error)
{
    if (first_error == 0)
        first_error = error != 0 ? error : EIO;
}

} // namespace

void note_printed(int result)
{
    // Standard output is line-buffered and standard error unbuffered, so a
    // line's own write happens inside the print, and its failure shows in
    // the result, with errno still set by it.
    if (result < 0)
        remember(errno);
}

int report_error()
{
    // Whatever stdio still holds must go out before the run is called whole.
    if (std::fflush(stdout) != 0)
        remember(errno);
    if (std::ferror(stdout) != 0 || std::ferror(stderr) != 0)
        remember(0);
    return first_error;
}
