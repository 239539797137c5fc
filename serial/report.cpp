#include "serial/report.h"

#include <cerrno>
#include <cstdarg>

namespace
{

// The first failure is the one worth naming: a disk that filled stays full,
// and later lines fail for the same reason.
int first_error = 0;

} // namespace

void report(FILE *stream, const char *format, ...)
{
    errno = 0;
    va_list arguments;
    va_start(arguments, format);
    int written = std::vfprintf(stream, format, arguments);
    va_end(arguments);
    // Standard output is line-buffered, so a line's own write happens here,
    // and its failure shows in the result.
    if (written < 0 && first_error == 0)
        first_error = errno != 0 ? errno : EIO;
}

int report_error()
{
    // Whatever stdio still holds must go out before the run is called whole.
    if (std::fflush(stdout) != 0 && first_error == 0)
        first_error = errno != 0 ? errno : EIO;
    if (first_error == 0 && (std::ferror(stdout) != 0 || std::ferror(stderr) != 0))
        first_error = EIO;
    return first_error;
}
