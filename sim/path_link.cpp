#include "sim/path_link.h"

#include "sim/problem.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{

// The folder a link would be made in, resolved, so "/dev/../dev/x" and a
// relative path from inside /dev are seen for what they are.
std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    // "/name" lives in "/", so the root's slash is kept.
    std::string folder =
        slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr)
        return folder;
    return resolved;
}

} // namespace

std::string make_link(const std::string &path, const sim_port &port)
{
    // The simulator never touches the real device folder: programs that
    // need the device paths get them in a private namespace.
    if (in_device_folder(path))
        return "will not make a link under /dev: '" + path + "'";
    if (symlink(port.path.c_str(), path.c_str()) != 0)
        return failure("cannot make the link '" + path + "'");
    return "";
}

bool in_device_folder(const std::string &path)
{
    std::string folder = folder_of(path);
    return folder == "/dev" || folder.starts_with("/dev/");
}

void remove_link(const std::string &path, const sim_port &port)
{
    char found[PATH_MAX];
    ssize_t length = readlink(path.c_str(), found, sizeof found - 1);
    if (length < 0)
        return;
    found[length] = '\0';
    // Someone else's file at that path is left alone.
    if (port.path == found)
        (void)unlink(path.c_str());
}
