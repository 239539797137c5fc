// The chip player's own ways out: what every part of it does with a call
// that fails, and the files and descriptors it writes.
//
//   die(what)                     says what failed and why (errno), ends with status 1
//   write_text(path, text)        into a file that exists (configfs, sysfs)
//   write_whole(path, text)       a file of its own, made or emptied first
//   write_all(fd, bytes, count, what)
//                                 every byte, however many writes it takes, or die(what)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

[[noreturn]] void die(const std::string &what);
void write_text(const std::string &path, const std::string &text);
void write_whole(const std::string &path, const std::string &text);
void write_all(int fd, const std::uint8_t *bytes, std::size_t count, const char *what);
