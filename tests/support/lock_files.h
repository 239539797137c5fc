// Lock files as serial programs write them, for the tiers that place or read
// them, and a process id that no process has.
//
//   lock_name_of(device)  a device's lock file, as named in the lock folder:
//                         LCK.. and the device's own name (its path's last part)
//   temporary_lock_name_of(owner)
//                         the name a lock is made whole under before it is
//                         linked to its real name: LTMP. and its owner
//   lock_path_in(folder, port_path)
//                         where the lock of the port at port_path lives in
//                         folder: named after the device a link leads to
//   lock_text_of(pid)     a lock's content naming pid: ten characters,
//                         right-aligned, a line feed
//   gone_process()        the id of a child that has ended and been reaped
#pragma once

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

inline std::string lock_name_of(const std::string &device)
{
    return "LCK.." + device.substr(device.rfind('/') + 1);
}

inline std::string temporary_lock_name_of(const std::string &owner)
{
    return "LTMP." + owner;
}

inline std::string lock_path_in(const std::string &folder, const std::string &port_path)
{
    // As other serial programs name it: a link and its device share one lock.
    char resolved[PATH_MAX];
    std::string device = realpath(port_path.c_str(), resolved) != nullptr ? resolved : port_path;
    return folder + "/" + lock_name_of(device);
}

inline std::string lock_text_of(int pid)
{
    char text[16];
    (void)std::snprintf(text, sizeof text, "%10d\n", pid);
    return text;
}

inline int gone_process()
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    (void)waitpid(child, nullptr, 0);
    return child;
}
