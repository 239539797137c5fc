// libFuzzer target for what the lock reader makes of a lock file's text: the
// lock folder is everyone's to write, so any bytes of any length may stand
// there. Besides crashes and sanitizer reports, the reader's rules are
// checked against a plain reading of the same text, so a wrong holder stops
// the run like a crash does.
#include "serial/hold/lock_file.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

void require(bool holds, const char *rule)
{
    if (!holds) {
        std::fprintf(stderr, "broken rule: %s\n", rule);
        std::abort();
    }
}

// The holder as the convention reads: the four raw bytes of an int in the
// oldest form; otherwise spaces, then up to ten decimal digits, nothing
// when they name no process or more than an int holds.
int plain_reading(const char *text, size_t length)
{
    if (length == sizeof(int) && text[0] != ' ' && (text[0] < '0' || text[0] > '9')) {
        int binary = 0;
        std::memcpy(&binary, text, sizeof binary);
        return binary > 0 ? binary : 0;
    }
    size_t at = 0;
    while (at < length && text[at] == ' ')
        ++at;
    long long value = 0;
    for (int digits = 0; at < length && digits < 10 && text[at] >= '0' && text[at] <= '9';
         ++at, ++digits)
        value = value * 10 + (text[at] - '0');
    return value <= INT_MAX ? static_cast<int>(value) : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    int holder = lock_text_holder(text, size);
    require(holder >= 0, "a holder is a process id or none, never negative");
    require(holder == plain_reading(text, size), "the holder is what the text names");
    // What this program writes, it reads back.
    if (holder > 0) {
        char own[16];
        int length = std::snprintf(own, sizeof own, "%10d\n", holder);
        require(lock_text_holder(own, static_cast<size_t>(length)) == holder,
                "a lock this program writes names its holder");
    }
    return 0;
}
