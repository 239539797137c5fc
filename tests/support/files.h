// Files and descriptors as the tests read them back: a file's bytes, what a
// descriptor holds to be read, a terminal's line settings compared, and what
// is left at a path.
//
//   whole_file(path)        a file's bytes; nothing when it cannot be read
//   waiting_bytes(stream)   what a descriptor holds now, read without waiting
//   waiting_count(stream)   how many bytes it holds, left unread; -1 when it
//                           cannot say
//   same_settings(a, b)     every field a pty keeps, compared
//   termios_text(t)         those fields as text, for a readable difference
//   exists(path)            whether anything is at path, a dangling link too
//   link_target(path)       what a symbolic link holds; nothing when path is none
#pragma once

#include <optional>
#include <string>
#include <termios.h>

std::optional<std::string> whole_file(const std::string &path);
std::string waiting_bytes(int stream);
int waiting_count(int stream);
bool same_settings(const struct termios &a, const struct termios &b);
std::string termios_text(const struct termios &t);
bool exists(const std::string &path);
std::string link_target(const std::string &path);
