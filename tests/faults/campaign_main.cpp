// zuvo-fault-campaign: runs the real zuvo-test against many randomly drawn
// bad devices and checks every promise it makes on each one.
//
//   zuvo-fault-campaign [--seeds N] [--from S] [--jobs J] [--program PATH]
//                       [--sanitized] [--verbose]
//
// Seeds S .. S+N-1 are run, J cases side by side (by default 16 for each
// core this process may run on, at most 160, 48 for a sanitized or emulated
// program: a case mostly waits). A failing case prints what broke, its
// trace, and the command that runs it again; every tenth of the cases (at
// least a hundred) a progress line says how far it is. Exit status 0 when
// every case passed, 1 when one did not, 77 when device namespaces cannot be
// made here.
#include "tests/faults/campaign.h"
#include "tests/faults/invariants.h"
#include "tests/support/ci.h"
#include "tests/support/program_run.h"
#include "tests/support/through_emulator.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

#ifndef ZUVO_TEST_PROGRAM
#error "ZUVO_TEST_PROGRAM must name the zuvo-test under test"
#endif
#ifdef ZUVO_SANITIZED
constexpr bool built_sanitized = true;
#else
constexpr bool built_sanitized = false;
#endif

namespace
{

constexpr int exit_skipped = 77;

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr,
                 "zuvo-fault-campaign: %s\n"
                 "usage: zuvo-fault-campaign [--seeds N] [--from S] [--jobs J] "
                 "[--program PATH] [--sanitized] [--verbose]\n",
                 why);
    std::exit(2);
}

std::uint64_t number(const char *text, const char *option)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
        usage((std::string("bad value for ") + option + ": '" + text + "'").c_str());
    return value;
}

// The cores this process may run on: taskset and a container's cpuset give
// fewer than the machine has, and the machine's count would crowd them.
unsigned usable_cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string this_program(const char *fallback)
{
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : fallback;
}

// The defaults, then the command line over them; a bad option ends the run
// with the usage.
campaign_options read_options(int argc, char **argv)
{
    campaign_options options;
    options.program = ZUVO_TEST_PROGRAM;
    options.self = this_program(argv[0]);
    options.sanitized = built_sanitized;
    options.seeds = 100;
    options.jobs = 0; // the default below, once --sanitized is known
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                usage(("missing value for " + option).c_str());
            return argv[++i];
        };
        if (option == "--seeds")
            options.seeds = number(value(), "--seeds");
        else if (option == "--from")
            options.from = number(value(), "--from");
        else if (option == "--jobs")
            options.jobs =
                static_cast<unsigned>(std::max<std::uint64_t>(1, number(value(), "--jobs")));
        else if (option == "--program") {
            options.program = value();
            options.program_given = true;
        } else if (option == "--sanitized")
            options.sanitized = true;
        else if (option == "--verbose")
            options.verbose = true;
        else
            usage(("unknown option " + option).c_str());
    }
    if (options.seeds == 0)
        usage("--seeds must be at least 1");
    // A case mostly sleeps in time-outs and burst gaps (about 0.1 s of
    // processor time in 3 s or more): 16 side by side for each core keep it
    // less than half busy, so that the devices' players, which time the
    // program's writes, are never kept waiting; with twice as many on two
    // cores beside the other tests they were, by up to 0.2 s. Past 48 a
    // sanitized program's start-up (the kernel mapping its shadow memory), or
    // the emulator's under a cross build's zuvo-test, crowds the kernel the
    // same way (seen on 15 cores: sanitized at 96, emulated at 160), and past
    // 160 the normal build's cases only queue for the namespaces' set-up.
    bool heavy_start = options.sanitized || through_emulator({options.program}).size() > 1;
    if (options.jobs == 0)
        options.jobs = std::clamp(16 * usable_cores(), 16u, heavy_start ? 48u : 160u);
    if (access(options.program.c_str(), X_OK) != 0)
        usage(("cannot run " + options.program).c_str());
    return options;
}

// What the cases came to, added up as their reports arrive (one at a time:
// run_campaign hands them over under its lock).
struct tally {
    double began = steady_seconds();
    std::uint64_t done = 0, passed = 0, unplugged = 0, failed_reads = 0;
    std::uint64_t accepted_at[candidate_paths.size() + 1] = {}; // the last: none
    double longest_wait = 0;
    std::uint64_t longest_wait_seed = 0;

    void add(const case_report &r)
    {
        ++done;
        if (r.failures.empty())
            ++passed;
        ++accepted_at[r.accepted < 0 ? candidate_paths.size() : static_cast<size_t>(r.accepted)];
        unplugged += r.unplugged ? 1 : 0;
        failed_reads += static_cast<std::uint64_t>(r.failed_reads);
        if (r.longest_wait > longest_wait) {
            longest_wait = r.longest_wait;
            longest_wait_seed = r.seed;
        }
    }

    // A run inside ctest is silent for minutes otherwise: the line shows it
    // moving in the test's log (ctest -V prints it as it comes).
    void print_progress(std::uint64_t seeds) const
    {
        std::printf("  %llu of %llu cases done, %llu failed, %.0f s\n",
                    static_cast<unsigned long long>(done), static_cast<unsigned long long>(seeds),
                    static_cast<unsigned long long>(done - passed), steady_seconds() - began);
    }

    void print(double limit) const
    {
        std::printf("fault campaign: %llu cases ran in %.1f s\n",
                    static_cast<unsigned long long>(done), steady_seconds() - began);
        std::printf("  device used at");
        for (size_t index = 0; index < candidate_paths.size(); ++index)
            std::printf(" %s %llu,", candidate_paths[index],
                        static_cast<unsigned long long>(accepted_at[index]));
        std::printf(" none %llu\n",
                    static_cast<unsigned long long>(accepted_at[candidate_paths.size()]));
        std::printf("  %llu unplugged during the queries, %llu query reads failed, "
                    "longest single wait %.3f s (seed %llu; limit %.3f s)\n",
                    static_cast<unsigned long long>(unplugged),
                    static_cast<unsigned long long>(failed_reads), longest_wait,
                    static_cast<unsigned long long>(longest_wait_seed), limit);
        std::printf("%llu cases passed, %llu failed\n", static_cast<unsigned long long>(passed),
                    static_cast<unsigned long long>(done - passed));
    }
};

void print_case(const campaign_options &options, const case_report &r)
{
    if (!r.failures.empty()) {
        std::printf("\nFAILED seed %llu (%.2f s):\n", static_cast<unsigned long long>(r.seed),
                    r.seconds);
        for (const std::string &failure : r.failures)
            std::printf("  %s\n", failure.c_str());
        std::printf("%s", r.details.c_str());
        std::printf("reproduce: %s\n\n", reproduce_command(options, r.seed).c_str());
    } else if (options.verbose) {
        std::printf("seed %llu passed (%.2f s)\n%s\n", static_cast<unsigned long long>(r.seed),
                    r.seconds, r.details.c_str());
    }
}

} // namespace

int main(int argc, char **argv)
{
    campaign_options options = read_options(argc, argv);

    if (const std::string &why = namespaces_missing(); !why.empty()) {
        bool required = skips_are_failures();
        std::printf("fault campaign %s: %s\n", required ? "cannot run" : "skipped", why.c_str());
        return required ? 1 : exit_skipped;
    }

    std::printf("fault campaign: seeds %llu..%llu against %s%s, %u side by side\n",
                static_cast<unsigned long long>(options.from),
                static_cast<unsigned long long>(options.from + options.seeds - 1),
                options.program.c_str(), options.sanitized ? " (sanitized)" : "", options.jobs);
    std::fflush(stdout);

    tally cases;
    std::uint64_t progress_every = std::max<std::uint64_t>(100, options.seeds / 10);
    std::uint64_t passed = run_campaign(options, [&](const case_report &r) {
        cases.add(r);
        print_case(options, r);
        if (cases.done % progress_every == 0 && cases.done < options.seeds)
            cases.print_progress(options.seeds);
        std::fflush(stdout);
    });
    cases.print(wait_limit(options.sanitized));
    return passed == cases.done ? 0 : 1;
}
