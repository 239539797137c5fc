#include "tests/inject/injection_plan.h"

#include "device/protocol.h"
#include "tests/support/lock_files.h"

#include <map>

namespace
{

// One way to fail a call. A bogus zero has no error name, so it needs a label, or the case's name
// would end in a bare underscore.
struct fault {
    std::string error = {}; // as the case's name says it
    std::string logged = {};
    std::string signal = {};
    bool bogus_zero = false; // retval=0 instead of an error
    std::string label = {};  // the name's last part when it is not the error
};

fault error(const std::string &name)
{
    return {.error = name, .logged = name};
}

// The errors each call really returns in a run like this one, EIO always.
std::vector<fault> faults_for(const traced_call &call)
{
    const std::string &n = call.name;
    const std::string &role = call.role;
    if (n == "openat" && role == "port")
        return {error("EIO"), error("EACCES"), error("EPERM"), error("EBUSY"), error("ENXIO")};
    if (n == "openat" && role == "lock")
        return {error("EIO"), error("EACCES"), error("EEXIST"), error("ENOSPC"), error("EROFS")};
    if (n == "openat" && role == "null")
        return {error("EIO"), error("EACCES"), error("ENOENT")};
    // A pty has no serial record: its read already fails there (ENOTTY). A
    // bogus success takes the program on to set the low-latency flag
    // (TIOCSSERIAL), which the pty refuses too.
    if (n == "ioctl" && call.request == "TIOCGSERIAL")
        return {error("EINVAL"), error("EIO"), {.bogus_zero = true, .label = "returns_0"}};
    if (n == "ioctl")
        return {error("EINVAL"), error("EIO")};
    if (n == "flock")
        return {error("EIO"), {.error = "EWOULDBLOCK", .logged = "EAGAIN"}, error("ENOLCK")};
    if (n == "write" && (role == "stdout" || role == "stderr"))
        return {
            error("EIO"),
            error("EAGAIN"),
            error("ENOSPC"),
            error("EFBIG"),
            error("EPIPE"),
            {.error = "EPIPE", .logged = "EPIPE", .signal = "SIGPIPE", .label = "EPIPE_SIGPIPE"}};
    if (n == "write" && role == "port")
        return {error("EIO"), {.bogus_zero = true, .label = "returns_0"}};
    if (n == "write" && role == "lock")
        return {error("EIO"), error("ENOSPC")};
    if (n == "read" && role == "lock")
        return {error("EIO")};
    if (n == "readlink")
        return {error("EIO"), error("EACCES"), error("ENOENT")};
    if (n == "read" && role == "port")
        return {error("EIO"),
                error("EAGAIN"),
                error("EINTR"),
                {.bogus_zero = true, .label = "returns_0"}};
    if (n == "ppoll" || n == "poll")
        return {error("EIO"), error("EINTR"), error("ENOMEM"), error("EINVAL")};
    if (n == "close")
        return {error("EIO"), error("EINTR")};
    if (n == "memfd_create")
        return {error("EIO"), error("ENOMEM"), error("ENOSYS"), error("EMFILE"), error("EPERM")};
    if (n == "rt_sigaction")
        return {error("EIO"), error("EINVAL")};
    if (n == "fcntl")
        return {error("EIO"), error("EBADF")};
    if (n == "kill")
        return {error("EIO"), error("EPERM"), error("ESRCH")};
    if (n == "link" || n == "linkat")
        return {error("EIO"), error("EEXIST"), error("ENOSPC"), error("EPERM")};
    if (n == "unlink" || n == "unlinkat")
        return {error("EIO"), error("EBUSY"), error("EPERM"), error("ENOENT")};
    // The exchange that takes a stale lock's place: a stale lock of another
    // user's (EPERM), a file system without the exchange (EINVAL), a lock
    // gone since the look (ENOENT).
    if (n == "renameat2")
        return {error("EIO"), error("EPERM"), error("EINVAL"), error("ENOENT")};
    return {};
}

// The candidate a path names: its device path, or its lock file in
// whatever folder; -1 for any other.
int candidate_named(const std::string &path)
{
    for (size_t k = 0; k < candidate_paths.size(); ++k) {
        std::string device = candidate_paths[k];
        if (path == device || path.ends_with("/" + lock_name_of(device)))
            return static_cast<int>(k);
    }
    return -1;
}

// Only a successful write of exactly this one byte counts, so a failed request does not move the
// run into its next phase.
bool is_port_write(const traced_call &call, char request)
{
    return call.name == "write" && call.role == "port" && !call.failed() &&
           call.data == std::string(1, request);
}

} // namespace

const char *phase_name(run_phase phase)
{
    switch (phase) {
    case run_phase::start:
        return "start-up";
    case run_phase::claim:
        return "the claim of the port";
    case run_phase::set_up:
        return "the set-up";
    case run_phase::probe:
        return "the identification";
    case run_phase::queries:
        return "the query passes";
    case run_phase::restore:
        return "the restore";
    }
    return "?";
}

// Two walks are needed, since which exchange is a candidate's last is known only once the whole
// list has been seen. Both open a new entry under the same condition, so a place's port is also
// its index in last_exchange.
std::vector<call_place> phases_of(const strace_log &log, const std::vector<size_t> &calls)
{
    // A candidate's claim begins at the first call that names it: its lock
    // file is looked at before the port is opened. Its last exchange ends its
    // use: what follows until the next candidate's claim gives it back.
    std::vector<size_t> last_exchange;
    int candidate = -1;
    for (size_t index : calls) {
        const traced_call &call = log.calls[index];
        int named = candidate_named(call.path);
        if (named >= 0 && named != candidate) {
            candidate = named;
            last_exchange.push_back(0);
        } else if (!last_exchange.empty() && call.role == "port" &&
                   (call.name == "read" || call.name == "ppoll" || call.name == "poll" ||
                    call.name == "write")) {
            // Overwritten at each exchange, so the last one stays. Failed calls count as well.
            last_exchange.back() = index;
        }
    }
    std::vector<call_place> places;
    call_place now;
    candidate = -1;
    for (size_t index : calls) {
        const traced_call &call = log.calls[index];
        int named = candidate_named(call.path);
        if (named >= 0 && named != candidate) {
            candidate = named;
            // Ports are numbered in the order they are claimed, not by their position in
            // candidate_paths, and the pass starts again from -1.
            now = {run_phase::claim, -1, now.port + 1};
        } else if (is_port_write(call, static_cast<char>(identify_request)))
            now.phase = run_phase::probe;
        if (is_port_write(call, static_cast<char>(query_request))) {
            now.phase = run_phase::queries;
            // The pass was -1, so the first query opens pass 0, and the calls after it share that
            // number until the next query.
            ++now.pass;
        }
        // Recorded between the two kinds of change: a request already belongs to the phase it
        // opens, while the "Opened Device" line and the last exchange still belong to the phase
        // they end.
        places.push_back(now);
        // The claim ends with the line that tells the port was opened.
        if (call.name == "write" && call.role == "stdout" &&
            call.data.starts_with("Opened Device "))
            now.phase = run_phase::set_up;
        if (now.port >= 0 && index == last_exchange[static_cast<size_t>(now.port)])
            now = {run_phase::restore, -1, now.port};
    }
    return places;
}

std::vector<injection> plan_injections(const strace_log &log, const std::vector<size_t> &calls,
                                       const call_filter &keep)
{
    std::vector<call_place> places = phases_of(log, calls);
    // Each kind's invocations, in the order the run made them.
    std::vector<std::string> kinds;
    std::map<std::string, std::vector<size_t>> of_kind; // positions in calls
    for (size_t at = 0; at < calls.size(); ++at) {
        const traced_call &call = log.calls[calls[at]];
        if (call.role == "unknown" || call.role == "file" || faults_for(call).empty())
            continue;
        std::string key = call_key(call);
        if (!keep(key, places[at]))
            continue;
        // The map sorts by key, so this list is what keeps the plan in the order of the run.
        if (!of_kind.contains(key))
            kinds.push_back(key);
        // Only accepted calls are counted, so "first" below is the first one the filter let
        // through, not necessarily the first of the run.
        of_kind[key].push_back(at);
    }

    std::vector<injection> plan;
    for (const std::string &key : kinds) {
        const std::vector<size_t> &seen = of_kind[key];
        std::vector<std::pair<std::string, size_t>> occurrences;
        // An invocation already picked is dropped and keeps its earlier label. With two calls,
        // middle (2 / 2 = 1) and last (1) both fall on second; with five, the picks are 0, 1, 2
        // and 4.
        auto add = [&](const std::string &label, size_t nth) {
            for (const auto &[_, taken] : occurrences)
                if (taken == nth)
                    return;
            occurrences.emplace_back(label, nth);
        };
        if (seen.size() == 1) {
            add("only", 0);
        } else {
            add("first", 0);
            add("second", 1);
            add("middle", seen.size() / 2);
            add("last", seen.size() - 1);
        }
        for (const auto &[label, nth] : occurrences) {
            size_t at = seen[nth];
            const traced_call &call = log.calls[calls[at]];
            for (const fault &f : faults_for(call)) {
                injection i;
                std::string last = f.label.empty() ? f.error : f.label;
                i.name = key;
                i.name += "_" + label;
                i.name += "_" + last;
                i.key = key;
                i.syscall = call.name;
                // strace counts invocations of the system call whatever they act on, so the
                // position within this kind would hit the wrong call.
                i.when = occurrence_of(log, calls[at]);
                // An empty error is what makes strace_inject write a return value instead.
                i.error = f.bogus_zero ? "" : f.error;
                i.logged = f.bogus_zero ? "" : f.logged;
                i.retval = 0;
                i.signal = f.signal;
                i.place = places[at];
                i.reference_index = calls[at];
                plan.push_back(i);
            }
        }
    }
    return plan;
}

std::string strace_inject(const injection &i)
{
    // A flock failed with EWOULDBLOCK at its first call gives inject=flock:error=EAGAIN:when=1,
    // and a read returning nothing at its second gives inject=read:retval=0:when=2.
    std::string how = i.error.empty() ? "retval=" + std::to_string(i.retval)
                                      : "error=" + (i.logged.empty() ? i.error : i.logged);
    std::string text = "inject=" + i.syscall + ":" + how;
    if (!i.signal.empty())
        text += ":signal=" + i.signal;
    return text + ":when=" + std::to_string(i.when);
}
