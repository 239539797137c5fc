// The tests' ELF-header reader (tests/support/elf.h), which decides which
// programs start behind an emulator and judges the packages' programs: each
// class and byte order, and what is not an ELF header at all.
#include "tests/support/elf.h"
#include "tests/support/row_name.h"
#include "tests/support/temporary_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace
{

// A header of the given class and byte order with e_machine and e_flags
// written in at their places, the rest zero.
std::string header_bytes(unsigned char elf_class, unsigned char data, unsigned machine,
                         unsigned flags)
{
    const bool wide = elf_class == ELFCLASS64;
    std::string bytes(wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr), '\0');
    bytes.replace(0, SELFMAG, ELFMAG);
    bytes[EI_CLASS] = static_cast<char>(elf_class);
    bytes[EI_DATA] = static_cast<char>(data);
    auto put = [&](size_t at, size_t size, unsigned value) {
        for (size_t i = 0; i < size; ++i) {
            size_t byte = data == ELFDATA2LSB ? at + i : at + size - 1 - i;
            bytes[byte] = static_cast<char>(value >> (8 * i) & 0xff);
        }
    };
    put(offsetof(Elf64_Ehdr, e_machine), 2, machine);
    put(wide ? offsetof(Elf64_Ehdr, e_flags) : offsetof(Elf32_Ehdr, e_flags), 4, flags);
    return bytes;
}

struct elf_case {
    const char *name;
    std::string bytes;
    bool is_elf;
    unsigned machine = EM_NONE;
    unsigned flags = 0;
};

const elf_case elf_cases[] = {
    {.name = "arm64_little_endian_64_bit",
     .bytes = header_bytes(ELFCLASS64, ELFDATA2LSB, EM_AARCH64, 0),
     .is_elf = true,
     .machine = EM_AARCH64},
    {.name = "armhf_little_endian_32_bit_with_its_abi_flags",
     .bytes =
         header_bytes(ELFCLASS32, ELFDATA2LSB, EM_ARM, EF_ARM_EABI_VER5 | EF_ARM_ABI_FLOAT_HARD),
     .is_elf = true,
     .machine = EM_ARM,
     .flags = EF_ARM_EABI_VER5 | EF_ARM_ABI_FLOAT_HARD},
    {.name = "big_endian_32_bit_read_in_its_own_order",
     .bytes = header_bytes(ELFCLASS32, ELFDATA2MSB, EM_PPC, 0x01020304),
     .is_elf = true,
     .machine = EM_PPC,
     .flags = 0x01020304},
    {.name = "big_endian_64_bit_read_in_its_own_order",
     .bytes = header_bytes(ELFCLASS64, ELFDATA2MSB, EM_S390, 0x0a0b0c0d),
     .is_elf = true,
     .machine = EM_S390,
     .flags = 0x0a0b0c0d},
    {.name = "a_script_is_not_elf", .bytes = "#!/bin/sh\nset -eu\n", .is_elf = false},
    {.name = "a_header_cut_short_is_not_read",
     .bytes = header_bytes(ELFCLASS64, ELFDATA2LSB, EM_X86_64, 0).substr(0, sizeof(Elf32_Ehdr)),
     .is_elf = false},
    {.name = "an_unknown_class_is_not_read",
     .bytes = header_bytes(ELFCLASSNONE, ELFDATA2LSB, EM_X86_64, 0),
     .is_elf = false},
    {.name = "an_unknown_byte_order_is_not_read",
     .bytes = header_bytes(ELFCLASS64, ELFDATANONE, EM_X86_64, 0),
     .is_elf = false},
    {.name = "nothing_is_not_elf", .bytes = "", .is_elf = false},
};

void PrintTo(const elf_case &c, std::ostream *out)
{
    *out << c.name;
}

class elf_header_read : public ::testing::TestWithParam<elf_case>
{
};

TEST_P(elf_header_read, gives_the_machine_and_flags_or_nothing)
{
    const elf_case &c = GetParam();
    std::optional<elf_header> header = elf_header_of(c.bytes);
    ASSERT_EQ(header.has_value(), c.is_elf);
    if (!c.is_elf)
        return;
    EXPECT_EQ(header->elf_class, static_cast<unsigned char>(c.bytes[EI_CLASS]));
    EXPECT_EQ(header->data, static_cast<unsigned char>(c.bytes[EI_DATA]));
    EXPECT_EQ(header->machine, c.machine);
    EXPECT_EQ(header->flags, c.flags);
}

INSTANTIATE_TEST_SUITE_P(elf, elf_header_read, ::testing::ValuesIn(elf_cases), by_row_name);

// From a file: this very test program is of the machine it was built for.
TEST(elf_header_of_file, reads_a_program_and_nothing_from_a_script_or_a_missing_file)
{
    std::optional<elf_header> own = elf_header_of_file("/proc/self/exe");
    ASSERT_TRUE(own.has_value());
#if defined(__x86_64__)
    EXPECT_EQ(own->machine, unsigned{EM_X86_64});
#elif defined(__aarch64__)
    EXPECT_EQ(own->machine, unsigned{EM_AARCH64});
#elif defined(__arm__)
    EXPECT_EQ(own->machine, unsigned{EM_ARM});
#endif
    temporary_folder folder("zuvo-elf");
    ASSERT_FALSE(folder.path.empty());
    const std::string script = folder.path + "/script";
    std::ofstream(script) << "#!/bin/sh\nexit 0\n";
    EXPECT_FALSE(elf_header_of_file(script).has_value());
    EXPECT_FALSE(elf_header_of_file(folder.path + "/missing").has_value());
}

} // namespace
