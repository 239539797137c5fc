// A program's ELF header: the fields that say what it was built for. Read in
// the file's own byte order, so a big-endian program is named right too.
//
//   elf_header_of(bytes)       the header at the start of bytes, or nothing
//                              for what is not an ELF file (a script, a
//                              file too short for its header)
//   elf_header_of_file(path)   the same, from the start of a file
#pragma once

#include <cstddef>
#include <elf.h>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

struct elf_header {
    unsigned char elf_class; // ELFCLASS32 or ELFCLASS64
    unsigned char data;      // ELFDATA2LSB or ELFDATA2MSB
    unsigned machine;        // e_machine: EM_X86_64, EM_AARCH64, EM_ARM, ...
    unsigned flags;          // e_flags: the ABI's bits, armhf's hard float among them
};

// e_machine follows e_ident and e_type in both classes; e_flags does not.
static_assert(offsetof(Elf32_Ehdr, e_machine) == offsetof(Elf64_Ehdr, e_machine));

inline unsigned elf_field(std::string_view bytes, size_t at, size_t size, bool little_endian)
{
    unsigned value = 0;
    for (size_t i = 0; i < size; ++i) {
        size_t byte = little_endian ? at + size - 1 - i : at + i;
        value = value << 8 | static_cast<unsigned char>(bytes[byte]);
    }
    return value;
}

inline std::optional<elf_header> elf_header_of(std::string_view bytes)
{
    if (bytes.size() < EI_NIDENT || bytes.substr(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG))
        return std::nullopt;
    const auto elf_class = static_cast<unsigned char>(bytes[EI_CLASS]);
    const auto data = static_cast<unsigned char>(bytes[EI_DATA]);
    const bool wide = elf_class == ELFCLASS64;
    if ((!wide && elf_class != ELFCLASS32) || (data != ELFDATA2LSB && data != ELFDATA2MSB) ||
        bytes.size() < (wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr)))
        return std::nullopt;
    const bool little_endian = data == ELFDATA2LSB;
    const size_t flags_at = wide ? offsetof(Elf64_Ehdr, e_flags) : offsetof(Elf32_Ehdr, e_flags);
    return elf_header{
        .elf_class = elf_class,
        .data = data,
        .machine = elf_field(bytes, offsetof(Elf64_Ehdr, e_machine), 2, little_endian),
        .flags = elf_field(bytes, flags_at, 4, little_endian),
    };
}

inline std::optional<elf_header> elf_header_of_file(const std::string &path)
{
    std::string start(sizeof(Elf64_Ehdr), '\0');
    std::ifstream file(path, std::ios::binary);
    file.read(start.data(), static_cast<std::streamsize>(start.size()));
    start.resize(static_cast<size_t>(file.gcount()));
    return elf_header_of(start);
}
