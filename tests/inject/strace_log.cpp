/*
 * Turns the text of an strace log into a list of calls, the signals delivered and the way the run
 * ended. A first pass over the lines joins calls that strace split in two and parses each whole
 * one. A second pass, in log order, follows the descriptors from open to close, so that a bare
 * number in a later call gets the role of what was opened. The remaining functions work on that
 * result: they find where the program's own calls begin, name a call by its kind, and count its
 * invocation for its pid.
 */
#include "tests/inject/strace_log.h"

#include "device/protocol.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

namespace
{

// strace writes a buffer as a C string: "\n", "\1", "\x3f", "\"".
std::string unescaped(const std::string &quoted)
{
    std::string bytes;
    for (size_t i = 0; i < quoted.size(); ++i) {
        char c = quoted[i];
        if (c != '\\' || i + 1 == quoted.size()) {
            bytes += c;
            continue;
        }
        char e = quoted[++i];
        switch (e) {
        case 'n':
            bytes += '\n';
            break;
        case 't':
            bytes += '\t';
            break;
        case 'r':
            bytes += '\r';
            break;
        case 'v':
            bytes += '\v';
            break;
        case 'f':
            bytes += '\f';
            break;
        case 'x': {
            // Two hex digits are taken, and i ends on the second, since the loop's own step moves
            // past it.
            std::string hex = quoted.substr(i + 1, 2);
            bytes += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
            i += 2;
            break;
        }
        default:
            if (e >= '0' && e <= '7') {
                // One to three octal digits: in "\12x" the scan stops at the x and the value is
                // 10, a newline. i is left on the last digit for the loop to step over.
                size_t end = i;
                while (end < quoted.size() && end < i + 3 && quoted[end] >= '0' &&
                       quoted[end] <= '7')
                    ++end;
                bytes +=
                    static_cast<char>(std::strtol(quoted.substr(i, end - i).c_str(), nullptr, 8));
                i = end - 1;
            } else {
                // A backslash before anything else, such as a quote or another backslash, stands
                // for that character itself.
                bytes += e;
            }
        }
    }
    return bytes;
}

// The first quoted string of an argument list, unescaped.
std::string first_string(const std::string &args)
{
    size_t open = args.find('"');
    if (open == std::string::npos)
        return "";
    size_t close = open + 1;
    // A backslash is skipped together with the character after it, so an escaped quote doesn't end
    // the string.
    while (close < args.size() && args[close] != '"')
        close += args[close] == '\\' ? 2 : 1;
    return unescaped(args.substr(open + 1, close - open - 1));
}

// Gives -1 when there is no number, which no open descriptor can match.
int first_number(const std::string &args)
{
    size_t at = args.find_first_of("0123456789-");
    return at == std::string::npos ? -1 : number_in(args.substr(at));
}

// The descriptor a call acts on: its first argument, or the first of
// ppoll's set.
int descriptor_of(const traced_call &call)
{
    if (call.name == "ppoll" || call.name == "poll") {
        size_t at = call.args.find("fd=");
        return at == std::string::npos ? -1 : number_in(call.args.substr(at + 3));
    }
    return first_number(call.args);
}

// Ports are recognised by their exact path, locks by their folder alone, so a lock's temporary
// name there has the role "lock" too.
std::string role_of_path(const std::string &path)
{
    if (std::find(candidate_paths.begin(), candidate_paths.end(), path) != candidate_paths.end())
        return "port";
    if (path == "/dev/null")
        return "null";
    if (path.starts_with("/run/lock/") || path.starts_with("/var/lock/"))
        return "lock";
    return "file";
}

// "SNDCTL_TMR_START or TCSETS": strace names every request a number could
// be; the terminal's is the last.
std::string request_of(const std::string &args)
{
    size_t from = args.find(", ");
    if (from == std::string::npos)
        return "";
    from += 2;
    size_t to = args.find_first_of(",)", from);
    std::string request =
        args.substr(from, to == std::string::npos ? std::string::npos : to - from);
    size_t alternative = request.rfind(" or ");
    // With "3, SNDCTL_TMR_START or TCSETS, {...}" the text between the commas is cut at its last "
    // or ", leaving TCSETS.
    if (alternative != std::string::npos)
        request = request.substr(alternative + 4);
    return request;
}

struct pending_line {
    std::string head; // up to "<unfinished ...>"
};

// "PID name(args) = result [ERRNO (text)] [(INJECTED)]", a whole call.
std::optional<traced_call> parse_call(int pid, const std::string &rest, const std::string &line)
{
    // strace pads short calls before the " = ", and a buffer may itself
    // hold " = ": the result is after the last " = " that follows a ')'.
    size_t open = rest.find('(');
    size_t equals = rest.rfind(" = ");
    size_t close = std::string::npos;
    // Searching from the right keeps text in a buffer out of the result: write(3, "f() = 1", 7) =
    // 7 gives 7. An " = " with no ')' before its padding is passed over for the one to its left;
    // when none is left, the line is no whole call.
    while (equals != std::string::npos && equals > 0) {
        close = rest.find_last_not_of(' ', equals);
        if (close != std::string::npos && rest[close] == ')')
            break;
        equals = rest.rfind(" = ", equals - 1);
    }
    if (open == std::string::npos || equals == std::string::npos || close == std::string::npos ||
        rest[close] != ')' || close < open)
        return std::nullopt;
    traced_call call;
    call.pid = pid;
    call.name = rest.substr(0, open);
    call.args = rest.substr(open + 1, close - open - 1);
    std::istringstream outcome(rest.substr(equals + 3));
    outcome >> call.result;
    std::string word;
    // An errno name is looked for only after -1; the words that follow other results are not
    // errors.
    if (call.result == "-1" && outcome >> word && !word.empty() && word[0] == 'E')
        call.error = word;
    call.injected = rest.ends_with("(INJECTED)");
    call.line = line;
    return call;
}

} // namespace

// Calls are listed in the order they completed: one that was interrupted in the log takes its
// place where it resumes, after whatever was logged meanwhile.
strace_log read_strace_log(const std::string &text)
{
    strace_log log;
    std::map<int, std::string> unfinished;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        int pid = number_in(line);
        std::string rest = line.substr(space + 1);
        while (!rest.empty() && rest[0] == ' ')
            rest.erase(0, 1);
        if (rest.starts_with("--- ")) {
            log.signals_seen.push_back(rest.substr(4, rest.find(' ', 4) - 4));
            // The number of calls read so far is stored with the signal, which makes it the index
            // of the next call to complete.
            log.signals.push_back({pid, log.signals_seen.back(), rest, log.calls.size()});
            continue;
        }
        if (rest.starts_with("+++ killed by ")) {
            std::istringstream words(rest.substr(14));
            words >> log.killed_by;
            continue;
        }
        if (rest.starts_with("+++ exited with ")) {
            log.exited_with = number_in(rest.substr(16));
            continue;
        }
        const std::string cut = " <unfinished ...>";
        if (rest.ends_with(cut)) {
            // One head per pid is enough, because a thread is in one system call at a time.
            unfinished[pid] = rest.substr(0, rest.size() - cut.size());
            continue;
        }
        if (rest.starts_with("<... ")) {
            size_t resumed = rest.find(" resumed>");
            if (resumed == std::string::npos)
                continue;
            // The 9 skips " resumed>", so the saved head and this tail read as one uninterrupted
            // call. The call's line field still holds only the resumed line.
            rest = unfinished[pid] + rest.substr(resumed + 9);
            unfinished.erase(pid);
        }
        if (std::optional<traced_call> call = parse_call(pid, rest, line))
            log.calls.push_back(*call);
    }

    // What each descriptor is, followed through the run.
    std::map<int, std::string> roles = {{0, "stdin"}, {1, "stdout"}, {2, "stderr"}};
    // This must run in log order: descriptor numbers are reused, and a role holds only from the
    // open that returned the number until its close.
    for (traced_call &call : log.calls) {
        int result = call.failed() ? -1 : number_in(call.result);
        if (call.name == "openat" || call.name == "open") {
            std::string path = first_string(call.args);
            call.role = role_of_path(path);
            // A failed open keeps the role of its path for itself but gives no descriptor one.
            if (result >= 0)
                roles[result] = call.role;
        } else if (call.name == "memfd_create") {
            if (result >= 0)
                roles[result] = "memfd";
        } else if (call.name == "link" || call.name == "linkat" || call.name == "unlink" ||
                   call.name == "unlinkat" || call.name == "rename" || call.name == "renameat" ||
                   call.name == "renameat2") {
            // The last quoted string decides the role, so a link or rename is classed by its new
            // name. The path set further down is the first string, which for a link is the
            // existing name.
            size_t quote = call.args.rfind('"');
            size_t start =
                quote == std::string::npos ? std::string::npos : call.args.rfind('"', quote - 1);
            call.role = start == std::string::npos
                            ? "file"
                            : role_of_path(call.args.substr(start + 1, quote - start - 1));
        } else if (call.name == "read" || call.name == "write" || call.name == "close" ||
                   call.name == "ioctl" || call.name == "flock" || call.name == "fcntl" ||
                   call.name == "ppoll" || call.name == "poll" || call.name == "fstat" ||
                   call.name == "newfstatat" || call.name == "fsync" || call.name == "ftruncate") {
            int descriptor = descriptor_of(call);
            auto known = roles.find(descriptor);
            call.role = known == roles.end() ? "unknown" : known->second;
            // The role is erased after this call has taken it, so the close itself still counts as
            // a call on the port or lock. A failed close leaves the table as it was.
            if (call.name == "close" && result == 0)
                roles.erase(descriptor);
            // EBADF shows that the number is not open, which also corrects the standard
            // descriptors assumed open at the start.
            if (call.name == "fcntl" && call.failed() && call.error == "EBADF")
                roles.erase(descriptor);
        }
        if (call.name == "ioctl")
            call.request = request_of(call.args);
        if (call.name == "openat" || call.name == "open" || call.name == "readlink" ||
            call.name.starts_with("link") || call.name.starts_with("unlink"))
            call.path = first_string(call.args);
        if ((call.name == "write" || call.name == "read") && !call.failed())
            call.data = first_string(call.args);
    }
    return log;
}

// Gives indices into log.calls, starting at the first fcntl on descriptor 0 after the last execve,
// which leaves out the start-up calls before it. Without such an fcntl the list starts right after
// the execve, and without an execve at the log's first call.
std::vector<size_t> program_calls(const strace_log &log)
{
    size_t first = 0;
    for (size_t i = 0; i < log.calls.size(); ++i)
        if (log.calls[i].name == "execve")
            first = i + 1;
    for (size_t i = first; i < log.calls.size(); ++i) {
        const traced_call &call = log.calls[i];
        if (call.name == "fcntl" && first_number(call.args) == 0) {
            first = i;
            break;
        }
    }
    std::vector<size_t> indices;
    for (size_t i = first; i < log.calls.size(); ++i)
        indices.push_back(i);
    return indices;
}

// Joins name, role and request, as in "openat_lock" or "ioctl_port_TCSETS"; empty parts are left
// out. Repeated calls of one kind share a key.
std::string call_key(const traced_call &call)
{
    std::string key = call.name;
    if (!call.role.empty())
        key += "_" + call.role;
    if (!call.request.empty())
        key += "_" + call.request;
    return key;
}

// Counts from 1, the call itself included, and over the whole log rather than from where
// program_calls begins. If a pid's openat calls stand at 2, 5 and 9, index 9 gives 3. The index
// must lie within log.calls.
int occurrence_of(const strace_log &log, size_t index)
{
    int count = 0;
    for (size_t i = 0; i <= index && i < log.calls.size(); ++i)
        if (log.calls[i].name == log.calls[index].name && log.calls[i].pid == log.calls[index].pid)
            ++count;
    return count;
}

// Reading stops at the first character that is not a digit, so a whole log line yields its leading
// pid. Text without a leading number, such as the result "?", gives 0, not an error.
int number_in(const std::string &text)
{
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}
