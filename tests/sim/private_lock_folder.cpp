#include "tests/sim/private_lock_folder.h"

#include "serial/hold/lock_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace
{

std::string failure(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file.flush());
}

// Root of a user namespace of our own, mapped onto who we are outside.
std::string enter_user_namespace()
{
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return failure("cannot make a private user and mount namespace");
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return "cannot map the user namespace's ids";
    return "";
}

} // namespace

std::string enter_private_lock_folder()
{
    if (unshare(CLONE_NEWNS) != 0) {
        if (errno != EPERM)
            return failure("cannot make a private mount namespace");
        std::string problem = enter_user_namespace();
        if (!problem.empty())
            return problem;
    }
    // First of all, so that no mount below reaches the namespace we came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failure("cannot make the mounts private");
    if (mount("zuvo-sim-test-locks", lock_folder, "tmpfs", 0, "mode=1777") != 0)
        return failure(std::string("cannot mount a tmpfs on ") + lock_folder);
    return "";
}

void empty_lock_folder()
{
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(lock_folder, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
}
