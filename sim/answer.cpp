#include "sim/answer.h"

#include "device/protocol.h"

namespace
{

// The default reply rule runs through '!'..'~': the characters that show,
// the space left out, so every reply can be seen in the program's output.
constexpr unsigned char first_printable_reply = '!';
constexpr unsigned char last_printable_reply = '~';
constexpr int printable_reply_count = last_printable_reply - first_printable_reply + 1;
constexpr int counter_range = 256;

} // namespace

answer answer_request(const sim_options &options, device_state &state, unsigned char request)
{
    answer reply;
    if (request == identify_request) {
        if (options.silent)
            return reply;
        reply.now = std::string(1, static_cast<char>(options.id_byte));
        std::string version = options.version + options.extra;
        if (options.version_delay_ms > 0)
            reply.later = version;
        else
            reply.now += version;
        return reply;
    }
    if (request == query_request) {
        int pass = state.queries++;
        if (pass == options.hang_up_after) {
            reply.hang_up = true;
            return reply;
        }
        bool quiet =
            options.silent || (options.silent_after != no_limit && pass >= options.silent_after);
        if (!quiet)
            reply.now = std::string(1, static_cast<char>(query_reply(options, pass)));
        return reply;
    }
    // Anything else is only seen in the trace.
    return reply;
}

unsigned char query_reply(const sim_options &options, int pass)
{
    switch (options.reply) {
    case reply_kind::fixed:
        return options.reply_byte;
    case reply_kind::counter:
        return static_cast<unsigned char>(pass % counter_range);
    case reply_kind::printable:
        break;
    }
    return static_cast<unsigned char>(first_printable_reply + pass % printable_reply_count);
}
