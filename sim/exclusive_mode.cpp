#include "sim/exclusive_mode.h"

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A look costs a walk over every process's descriptors: once a second is
// soon enough for a person starting the next run.
constexpr std::chrono::seconds look_period{1};

bool is_exclusive(int slave)
{
    int exclusive = 0;
    return ioctl(slave, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

// Whether a process other than this one has the terminal with that device
// number open. A process whose descriptors cannot be read is another user's,
// which could not open this user's pseudo-terminal anyway.
bool open_elsewhere(dev_t terminal)
{
    DIR *processes = opendir("/proc");
    if (processes == nullptr)
        return true;
    const std::string own = std::to_string(getpid());
    bool found = false;
    while (dirent *process = readdir(processes)) {
        const std::string name = process->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos || name == own)
            continue;
        const std::string folder = "/proc/" + name + "/fd";
        DIR *descriptors = opendir(folder.c_str());
        if (descriptors == nullptr)
            continue;
        while (dirent *descriptor = readdir(descriptors)) {
            struct stat file = {};
            // Followed to the file itself: in another mount namespace the
            // terminal has another path, but the same device number.
            if (descriptor->d_name[0] != '.' &&
                stat((folder + "/" + descriptor->d_name).c_str(), &file) == 0 &&
                S_ISCHR(file.st_mode) && file.st_rdev == terminal) {
                found = true;
                break;
            }
        }
        closedir(descriptors);
        if (found)
            break;
    }
    closedir(processes);
    return found;
}

} // namespace

bool lift_stale_exclusive_mode(int slave, bool heard)
{
    // Never while a run talks: the walk would delay its answers. A run that
    // waits for a reply is still found holding the port.
    static auto next_look = std::chrono::steady_clock::time_point();
    auto now = std::chrono::steady_clock::now();
    if (heard)
        next_look = now + look_period;
    if (now < next_look)
        return false;
    next_look = now + look_period;
    struct stat terminal = {};
    if (!is_exclusive(slave) || fstat(slave, &terminal) != 0 || open_elsewhere(terminal.st_rdev))
        return false;
    // Nobody is left to hold the mode: a run that ended without giving the
    // port back set it, and the next run must find the device.
    return ioctl(slave, TIOCNXCL) == 0;
}
