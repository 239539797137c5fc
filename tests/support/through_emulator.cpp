#include "tests/support/through_emulator.h"
#include "tests/support/elf.h"

#include <cstdlib>
#include <optional>
#include <sstream>

namespace
{

// The machine these tests were built for.
#if defined(__x86_64__)
constexpr unsigned own_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned own_machine = EM_AARCH64;
#elif defined(__arm__)
constexpr unsigned own_machine = EM_ARM;
#elif defined(__i386__)
constexpr unsigned own_machine = EM_386;
#else
constexpr unsigned own_machine = EM_NONE;
#endif

} // namespace

// Nothing registered with the kernel runs a foreign binary here, so a cross
// build's programs start behind the emulator: the one the cross build's own
// tests run under (ZUVO_EMULATOR at build time; those tests are then of the
// target machine themselves), or, for a harness of this machine driving a
// cross build's program, the one named by the environment variable
// ZUVO_EMULATOR. This machine's own programs (the shell, with-devices) start
// as they are.
std::vector<std::string> through_emulator(const std::vector<std::string> &command)
{
#ifdef ZUVO_EMULATOR
    const bool emulated_here = true;
    const char *emulator = ZUVO_EMULATOR;
#else
    const bool emulated_here = false;
    const char *emulator = std::getenv("ZUVO_EMULATOR");
#endif
    if (command.empty() || emulator == nullptr || *emulator == '\0')
        return command;
    // A script, or anything else that is not ELF, is this machine's.
    std::optional<elf_header> header = elf_header_of_file(command[0]);
    unsigned machine = header ? header->machine : EM_NONE;
    bool foreign =
        machine != EM_NONE && (emulated_here ? machine == own_machine : machine != own_machine);
    if (!foreign)
        return command;
    // The emulator and its options, one word each.
    std::vector<std::string> words;
    std::istringstream emulator_words(emulator);
    for (std::string word; emulator_words >> word;)
        words.push_back(word);
    words.insert(words.end(), command.begin(), command.end());
    return words;
}
