#include "tests/support/through_emulator.h"

#include <algorithm>
#include <elf.h>
#include <fstream>
#include <sstream>

// A cross build's tests run on the build machine through a user-mode
// emulator, and so must every program of the build they start: nothing
// registered with the kernel runs a foreign binary for them. The build
// machine's own programs (the shell, with-devices) start as they are.
std::vector<std::string> through_emulator(const std::vector<std::string> &command)
{
#ifdef ZUVO_EMULATOR
#if defined(__aarch64__)
    const unsigned target_machine = EM_AARCH64;
#elif defined(__arm__)
    const unsigned target_machine = EM_ARM;
#else
#error "ZUVO_EMULATOR is set for a target whose ELF machine is not named here"
#endif
    // e_machine, little-endian on both targets, sits right after e_ident and
    // e_type in 32- and 64-bit headers alike.
    unsigned char header[EI_NIDENT + 4] = {};
    std::ifstream program(command.empty() ? std::string() : command[0], std::ios::binary);
    program.read(reinterpret_cast<char *>(header), sizeof header);
    bool foreign = program && std::equal(header, header + SELFMAG, ELFMAG) &&
                   (header[EI_NIDENT + 2] | header[EI_NIDENT + 3] << 8) == target_machine;
    if (!foreign)
        return command;
    // The emulator and its options, one word each (CMake's list, joined by spaces).
    std::vector<std::string> words;
    std::istringstream emulator(ZUVO_EMULATOR);
    for (std::string word; emulator >> word;)
        words.push_back(word);
    words.insert(words.end(), command.begin(), command.end());
    return words;
#else
    return command;
#endif
}
