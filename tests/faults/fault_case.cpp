#include "tests/faults/fault_case.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

namespace
{

// Only the engine's raw output is used: the standard fixes mt19937_64's
// sequence, while its distributions may differ between libraries, and a seed
// must give the same case wherever it is run.
class dice
{
  public:
    explicit dice(std::uint64_t seed) : engine_(seed) {}

    unsigned below(unsigned n)
    {
        return static_cast<unsigned>(engine_() % n);
    }
    bool percent(unsigned p)
    {
        return below(100) < p;
    }
    double between(double low, double high)
    {
        return low + (high - low) * static_cast<double>(engine_() >> 11) * 0x1.0p-53;
    }
    char any_byte()
    {
        return static_cast<char>(below(256));
    }
    char non_zero_byte()
    {
        return static_cast<char>(1 + below(255));
    }

  private:
    std::mt19937_64 engine_;
};

// The version text: "zu" often, now and then a near miss, otherwise anything.
std::string draw_version(dice &d)
{
    static const char *const near_misses[] = {"uz", "Zu", "zU", "ZU", "z", "u", "zz"};
    std::string version;
    unsigned roll = d.below(100);
    if (roll < 65)
        version = version_prefix;
    else if (roll < 80)
        version = near_misses[d.below(std::size(near_misses))];
    unsigned length = d.below(11);
    if (length < version.size())
        length = static_cast<unsigned>(version.size());
    while (version.size() < length)
        version += d.non_zero_byte();
    return version.substr(0, 10);
}

std::vector<burst> draw_identify_reply(dice &d)
{
    if (d.percent(8))
        return {}; // no answer at all
    std::string reply(1, d.percent(75) ? static_cast<char>(identify_answer) : d.any_byte());
    reply += draw_version(d);
    if (reply.size() > 1 && d.percent(6))
        reply.resize(1 + d.below(static_cast<unsigned>(reply.size() - 1))); // then silence

    std::vector<size_t> cuts;
    if (reply.size() > 1 && d.percent(45)) {
        std::vector<size_t> places;
        for (size_t place = 1; place < reply.size(); ++place)
            places.push_back(place);
        size_t count = 1 + d.below(static_cast<unsigned>(std::min<size_t>(3, places.size())));
        for (size_t i = 0; i < count; ++i)
            std::swap(places[i], places[i + d.below(static_cast<unsigned>(places.size() - i))]);
        cuts.assign(places.begin(), places.begin() + static_cast<long>(count));
        std::sort(cuts.begin(), cuts.end());
    }
    cuts.push_back(reply.size());

    std::vector<burst> bursts;
    double after = d.percent(85) ? 0 : d.between(burst_gap_min, burst_gap_max);
    size_t from = 0;
    for (size_t cut : cuts) {
        bursts.push_back({after, reply.substr(from, cut - from)});
        after += d.between(burst_gap_min, burst_gap_max);
        from = cut;
    }
    return bursts;
}

void draw_answers(dice &d, simulated_device &device)
{
    for (query_answer &answer : device.answers)
        answer.bytes = std::string(1, d.any_byte());

    // Each silent pass the program cannot make up for from waiting bytes
    // costs it a 3 s time-out, so silences stay rare.
    if (d.percent(45)) {
        unsigned extra_percent = 1 + d.below(6);
        for (query_answer &answer : device.answers)
            if (d.percent(extra_percent))
                answer.bytes += d.any_byte();
    }
    if (d.percent(12))
        for (unsigned missing = 1 + d.below(2); missing > 0; --missing)
            device.answers[d.below(query_count)].bytes.clear();
    if (d.percent(6)) {
        unsigned length = 2 + d.below(2);
        unsigned start = d.below(query_count - length + 1);
        for (unsigned pass = start; pass < start + length; ++pass)
            device.answers[pass].bytes.clear();
    }
    if (d.percent(15))
        for (unsigned slow = 1 + d.below(3); slow > 0; --slow)
            device.answers[d.below(query_count)].after = d.between(0.1, 1.0);
    if (d.percent(15))
        device.hang_up_at = static_cast<int>(d.below(query_count));
}

// Settings a port "had before the run". Never an echo of any kind: a port
// that echoes would send the device's late bytes back to it after the
// restore, and they would look like bytes the program sent. The speed alone
// already tells the four ports apart.
struct termios draw_former_settings(dice &d, speed_t speed)
{
    struct termios t;
    std::memset(&t, 0, sizeof t);
    const tcflag_t input_flags[] = {IGNBRK, BRKINT, ICRNL, IXON, IXANY, IMAXBEL, IUTF8, INLCR};
    for (tcflag_t flag : input_flags)
        if (d.percent(40))
            t.c_iflag |= flag;
    const tcflag_t output_modes[] = {0, OPOST, OPOST | ONLCR};
    t.c_oflag = output_modes[d.below(3)];
    const tcflag_t local_flags[] = {ICANON, IEXTEN, NOFLSH, TOSTOP};
    for (tcflag_t flag : local_flags)
        if (d.percent(50))
            t.c_lflag |= flag;
    t.c_cflag = CS8 | CREAD;
    if (d.percent(50))
        t.c_cflag |= CSTOPB;
    if (d.percent(50))
        t.c_cflag |= CLOCAL;
    t.c_cc[VINTR] = 3;
    t.c_cc[VQUIT] = 28;
    t.c_cc[VERASE] = 127;
    t.c_cc[VKILL] = 21;
    t.c_cc[VEOF] = 4;
    t.c_cc[VSTART] = 17;
    t.c_cc[VSTOP] = 19;
    t.c_cc[VMIN] = static_cast<cc_t>(d.below(5));
    t.c_cc[VTIME] = static_cast<cc_t>(d.below(10));
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return t;
}

const char *kind_name(candidate_kind kind)
{
    switch (kind) {
    case candidate_kind::absent:
        return "absent";
    case candidate_kind::regular_file:
        return "regular file";
    case candidate_kind::silent_pty:
        return "silent pty";
    case candidate_kind::simulated:
        return "simulated device";
    }
    return "?";
}

std::string format(const char *pattern, double value)
{
    char text[32];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

} // namespace

fault_case draw_case(std::uint64_t seed)
{
    dice d(seed);
    fault_case c;
    c.seed = seed;

    std::vector<speed_t> speeds = {B1200, B2400, B4800, B9600, B19200, B57600, B115200, B230400};
    for (size_t i = 0; i + 1 < speeds.size(); ++i)
        std::swap(speeds[i], speeds[i + d.below(static_cast<unsigned>(speeds.size() - i))]);

    for (size_t index = 0; index < c.candidates.size(); ++index) {
        candidate &cand = c.candidates[index];
        unsigned roll = d.below(100);
        cand.kind = roll < 25   ? candidate_kind::absent
                    : roll < 37 ? candidate_kind::regular_file
                    : roll < 42 ? candidate_kind::silent_pty
                                : candidate_kind::simulated;
        // Drawn whatever the kind, so a kind's parts never shift another's.
        cand.file_content = d.percent(30) ? std::string("Dzu") : std::string();
        for (unsigned length = d.below(41); length > 0; --length)
            cand.file_content += d.any_byte();
        cand.former_settings = draw_former_settings(d, speeds[index]);
        cand.device.identify_reply = draw_identify_reply(d);
        draw_answers(d, cand.device);
        if (d.percent(25)) {
            cand.stale = d.percent(50) ? "D" + std::string(version_prefix) : "";
            for (unsigned length = 1 + d.below(8); length > 0; --length)
                cand.stale += d.any_byte();
        }
    }
    return c;
}

std::string c_escaped(const std::string &bytes)
{
    std::string text;
    for (unsigned char byte : bytes) {
        if (byte == '\\' || byte == '"') {
            text += '\\';
            text += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7f) {
            text += static_cast<char>(byte);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            text += escape;
        }
    }
    return text;
}

std::string describe_case(const fault_case &c)
{
    std::string text = "case " + std::to_string(c.seed) + ":\n";
    for (size_t index = 0; index < c.candidates.size(); ++index) {
        const candidate &cand = c.candidates[index];
        text += std::string("  ") + candidate_paths[index] + ": " + kind_name(cand.kind);
        if (cand.kind == candidate_kind::regular_file)
            text += " \"" + c_escaped(cand.file_content) + "\"";
        if (cand.kind != candidate_kind::absent && cand.kind != candidate_kind::regular_file &&
            !cand.stale.empty())
            text += " with \"" + c_escaped(cand.stale) + "\" waiting";
        if (cand.kind == candidate_kind::simulated) {
            const simulated_device &device = cand.device;
            text += ", identifies with";
            if (device.identify_reply.empty())
                text += " silence";
            for (const burst &b : device.identify_reply)
                text += " \"" + c_escaped(b.bytes) + "\"" + format("@%.3f", b.after);
            int extra = 0, missing = 0, slow = 0;
            for (const query_answer &answer : device.answers) {
                extra += answer.bytes.size() > 1;
                missing += answer.bytes.empty();
                slow += answer.after > 0;
            }
            text += "; answers " + std::to_string(extra) + " extra, " + std::to_string(missing) +
                    " missing, " + std::to_string(slow) + " slow";
            if (device.hang_up_at >= 0)
                text += ", unplugged at pass " + std::to_string(device.hang_up_at);
        }
        text += "\n";
    }
    return text;
}
