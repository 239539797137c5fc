#include "tests/package/host_state.h"

#include "tests/support/files.h"
#include "tests/support/program_run.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// Each entry under a folder, with what would show any change to it: type,
// mode, size, time of last change, link target.
std::map<std::string, std::string> entries_under(const fs::path &top)
{
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (auto walk = fs::recursive_directory_iterator(
             top, fs::directory_options::skip_permission_denied, error);
         !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const fs::path &path = walk->path();
        struct stat st {
        };
        if (lstat(path.c_str(), &st) != 0) {
            entries[path] = "gone while listed";
            continue;
        }
        std::ostringstream entry;
        entry << std::oct << st.st_mode << std::dec << " " << st.st_size << " " << st.st_mtim.tv_sec
              << "." << st.st_mtim.tv_nsec;
        if (S_ISLNK(st.st_mode))
            entry << " -> " << fs::read_symlink(path, error).string();
        entries[path] = entry.str();
    }
    if (error)
        entries[top.string() + " (walk)"] = error.message();
    return entries;
}

// Who holds one of dpkg's locks, or empty. dpkg and apt lock with fcntl, so
// F_GETLK sees their locks without taking one (flock(1) would not see them).
std::string dpkg_lock_holder()
{
    for (const char *lock : {"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"}) {
        int fd = open(lock, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct flock probe {
        };
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        bool held = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
        (void)close(fd);
        if (held)
            return std::string(lock) + " is held (process " + std::to_string(probe.l_pid) +
                   "): another dpkg or apt run is going on";
    }
    return "";
}

} // namespace

machine_state machine_now()
{
    return {whole_file("/var/lib/dpkg/status").value_or(""), entries_under("/var/lib/dpkg/info"),
            entries_under("/usr")};
}

bool same_state(const machine_state &before, const machine_state &after)
{
    return before.dpkg_status == after.dpkg_status && before.dpkg_info == after.dpkg_info &&
           before.usr == after.usr;
}

// The first few differences of two listings, for a failure message.
std::string differences(const std::map<std::string, std::string> &before,
                        const std::map<std::string, std::string> &after)
{
    std::ostringstream text;
    int shown = 0;
    auto show = [&](const std::string &line) {
        if (shown++ < 20)
            text << "  " << line << "\n";
    };
    for (const auto &[path, entry] : before) {
        auto now = after.find(path);
        if (now == after.end())
            show("gone: " + path);
        else if (now->second != entry)
            show("changed: " + path + " (" + entry + " -> " + now->second + ")");
    }
    for (const auto &[path, entry] : after)
        if (!before.count(path))
            show("new: " + path);
    return text.str();
}

// Why this machine's package state may change, or be half made, while the
// test compares it before and after the install; empty when it is settled.
std::string dpkg_unsettled()
{
    if (std::string holder = dpkg_lock_holder(); !holder.empty())
        return holder;
    running_program audit_run = start_program({"/usr/bin/dpkg", "--audit"});
    program_result audit = finish_program(audit_run, 120);
    if (!audit.out.empty())
        return "dpkg --audit reports an interrupted run: " +
               audit.out.substr(0, audit.out.find('\n'));
    std::error_code error;
    if (!fs::is_empty("/var/lib/dpkg/updates", error) && !error)
        return "/var/lib/dpkg/updates holds an interrupted dpkg run's work";
    return "";
}

// Another run on the machine while the watch lasts would change the very
// state the tier compares.
lock_watch::lock_watch() : watcher([this] { watch(); }) {}

lock_watch::~lock_watch()
{
    end();
}

std::string lock_watch::seen()
{
    end();
    return first_seen;
}

void lock_watch::end()
{
    stop = true;
    if (watcher.joinable())
        watcher.join();
}

void lock_watch::watch()
{
    while (!stop && first_seen.empty()) {
        first_seen = dpkg_lock_holder();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
