// The Debian packages as a lab gets them: built twice in two folders and
// compared byte for byte, checked by lintian, and installed, run and purged in
// a throwaway copy of this machine's root (tests/package/throwaway-install),
// while the machine's own package database and /usr stay exactly as they were.
// The other architectures' packages (cross-built) are compared, checked and
// looked into the same way, but not installed: their programs cannot run here.
#include "tests/package/host_state.h"
#include "tests/support/ci.h"
#include "tests/support/elf.h"
#include "tests/support/files.h"
#include "tests/support/oracle.h"
#include "tests/support/plain_sim.h"
#include "tests/support/program_run.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#if !defined(ZUVO_PACKAGES_FIRST) || !defined(ZUVO_PACKAGES_SECOND) ||                             \
    !defined(ZUVO_THROWAWAY_INSTALL) || !defined(ZUVO_PACKAGE_RUNS) ||                             \
    !defined(ZUVO_PROJECT_VERSION) || !defined(ZUVO_WITH_DEVICES_SOURCE) ||                        \
    !defined(ZUVO_CROSS_ARCHITECTURES)
#error "the package tier's folders, script, version and architectures must be defined by CMake"
#endif

namespace fs = std::filesystem;

namespace
{

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

program_result run(const std::vector<std::string> &command, double limit_seconds = 120)
{
    running_program program = start_program(command);
    return finish_program(program, limit_seconds);
}

program_result shell(const std::string &script)
{
    return run({"/bin/sh", "-c", script});
}

std::string architecture()
{
    std::string arch = run({"/usr/bin/dpkg", "--print-architecture"}).out;
    return arch.substr(0, arch.find('\n'));
}

// The changelog's version follows the project's: its first Debian revision.
const std::string version = std::string(ZUVO_PROJECT_VERSION) + "-1";

std::string deb_name(const std::string &package, const std::string &arch = architecture())
{
    return package + "_" + version + "_" + arch + ".deb";
}

// This machine's architecture, then the ones cross-built for (space-separated).
std::vector<std::string> built_architectures()
{
    std::vector<std::string> all{architecture()};
    std::istringstream cross(ZUVO_CROSS_ARCHITECTURES);
    for (std::string arch; cross >> arch;)
        all.push_back(arch);
    return all;
}

// Where an architecture's two builds are: this machine's in the folders
// themselves, another's beside them (CMakeLists.txt names them the same way).
fs::path built_in(const std::string &folder, const std::string &arch)
{
    return arch == architecture() ? fs::path(folder) : fs::path(folder + "-" + arch);
}

std::set<std::string> debs_in(const fs::path &folder)
{
    std::set<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".deb")
            names.insert(entry.path().filename());
    return names;
}

// ---- what the packages hold ----

// Every file and link a package puts on the machine, directories left out.
std::set<std::string> files_of(const std::string &package, const std::string &arch)
{
    program_result listing = run({"/usr/bin/dpkg-deb", "--contents",
                                  built_in(ZUVO_PACKAGES_FIRST, arch) / deb_name(package, arch)});
    EXPECT_EQ(listing.status, 0) << listing.err;
    std::set<std::string> files;
    for (const std::string &line : lines_of(listing.out)) {
        if (line.empty() || line[0] == 'd')
            continue;
        // "-rw-r--r-- root/root 171 2026-12-23 12:00 ./usr/share/doc/..."
        std::string path = line.substr(line.find(" ./") + 2);
        files.insert(path.substr(0, path.find(" -> ")));
    }
    return files;
}

// ---- what one run against the simulator prints ----

// The simulator's default device (tests/support/plain_sim.h), at the first
// candidate path, so no other candidate is tried.
std::string expected_run_out()
{
    return printed::opened(candidate_paths[0]) + plain_sim::whole_run();
}

const std::string expected_run_err = printed::found(plain_sim::version());

// ---- the built packages, for each architecture ----

// What the programs in an architecture's packages must be, from their ELF
// header: class, machine, and for armhf the EABI version and hard-float ABI
// that tell it from armel.
struct elf_kind {
    std::string arch;
    unsigned char elf_class;
    unsigned machine;
    unsigned flags_set; // e_flags bits that must be set
};

const std::vector<elf_kind> elf_kinds = {
    {.arch = "amd64", .elf_class = ELFCLASS64, .machine = EM_X86_64, .flags_set = 0},
    {.arch = "arm64", .elf_class = ELFCLASS64, .machine = EM_AARCH64, .flags_set = 0},
    {.arch = "armhf",
     .elf_class = ELFCLASS32,
     .machine = EM_ARM,
     .flags_set = EF_ARM_EABI_VER5 | EF_ARM_ABI_FLOAT_HARD},
};

class built_packages : public testing::TestWithParam<std::string>
{
};

TEST_P(built_packages, two_folders_give_the_same_debs_byte_for_byte)
{
    const std::string arch = GetParam();
    const fs::path first = built_in(ZUVO_PACKAGES_FIRST, arch);
    const fs::path second = built_in(ZUVO_PACKAGES_SECOND, arch);
    const std::set<std::string> expected = {deb_name("zuvo-test", arch), deb_name("zuvo-sim", arch),
                                            deb_name("zuvo-test-dbgsym", arch),
                                            deb_name("zuvo-sim-dbgsym", arch)};
    ASSERT_EQ(debs_in(first), expected);
    ASSERT_EQ(debs_in(second), expected);
    for (const std::string &name : expected) {
        std::string a = whole_file(first / name).value_or("");
        std::string b = whole_file(second / name).value_or("");
        EXPECT_FALSE(a.empty()) << name;
        EXPECT_TRUE(a == b) << name << " differs between " << first << " and " << second
                            << "; diffoscope shows where";
    }
    program_result sums = shell("for d in '" + first.string() + "' '" + second.string() +
                                "'; do echo \"$d:\"; (cd \"$d\" && sha256sum *.deb); done");
    std::cout << sums.out;
}

TEST_P(built_packages, lintian_finds_no_error_or_warning)
{
    const std::string arch = GetParam();
    const fs::path changes =
        built_in(ZUVO_PACKAGES_FIRST, arch) / ("zuvo-test_" + version + "_" + arch + ".changes");
    ASSERT_TRUE(fs::exists(changes)) << changes;
    program_result lintian =
        run({"/usr/bin/lintian", "--fail-on", "error,warning", changes.string()}, 300);
    std::cout << "lintian --fail-on error,warning " << changes.filename().string() << ": status "
              << lintian.status << "\n"
              << lintian.out << lintian.err;
    EXPECT_EQ(lintian.status, 0) << lintian.out;
}

TEST_P(built_packages, each_package_holds_its_commands_and_pages_only)
{
    const std::string arch = GetParam();
    EXPECT_EQ(files_of("zuvo-test", arch),
              (std::set<std::string>{"/usr/bin/zuvo-test", "/usr/share/man/man1/zuvo-test.1.gz",
                                     "/usr/share/doc/zuvo-test/changelog.Debian.gz",
                                     "/usr/share/doc/zuvo-test/copyright",
                                     "/usr/share/lintian/overrides/zuvo-test"}));
    EXPECT_EQ(files_of("zuvo-sim", arch),
              (std::set<std::string>{
                  "/usr/bin/zuvo-sim", "/usr/bin/zuvo-with-devices",
                  "/usr/share/man/man1/zuvo-sim.1.gz", "/usr/share/man/man1/zuvo-with-devices.1.gz",
                  "/usr/share/doc/zuvo-sim/changelog.Debian.gz",
                  "/usr/share/doc/zuvo-sim/copyright", "/usr/share/lintian/overrides/zuvo-sim"}));

    // One copy of the namespace helper: the package's is the tree's own.
    program_result helper =
        shell("dpkg-deb --fsys-tarfile '" +
              (built_in(ZUVO_PACKAGES_FIRST, arch) / deb_name("zuvo-sim", arch)).string() +
              "' | tar -xO ./usr/bin/zuvo-with-devices");
    ASSERT_EQ(helper.status, 0) << helper.err;
    EXPECT_EQ(helper.out, whole_file(ZUVO_WITH_DEVICES_SOURCE).value_or(""));
}

// A cross build that fell back to this machine's compiler would still give
// packages of the right name and contents; the programs' headers tell.
TEST_P(built_packages, its_programs_are_built_for_its_architecture)
{
    const std::string arch = GetParam();
    auto kind = std::find_if(elf_kinds.begin(), elf_kinds.end(),
                             [&](const elf_kind &k) { return k.arch == arch; });
    if (kind == elf_kinds.end())
        GTEST_SKIP() << "no ELF header known here for " << arch;
    // Each package is named for its program.
    for (const std::string program : {"zuvo-test", "zuvo-sim"}) {
        const fs::path deb = built_in(ZUVO_PACKAGES_FIRST, arch) / deb_name(program, arch);
        program_result field = run({"/usr/bin/dpkg-deb", "--field", deb, "Architecture"});
        EXPECT_EQ(field.out, arch + "\n") << deb;
        program_result binary =
            shell("dpkg-deb --fsys-tarfile '" + deb.string() + "' | tar -xO ./usr/bin/" + program);
        ASSERT_EQ(binary.status, 0) << binary.err;
        std::optional<elf_header> header = elf_header_of(binary.out);
        ASSERT_TRUE(header) << program << " is not an ELF file";
        EXPECT_EQ(header->elf_class, kind->elf_class) << program;
        EXPECT_EQ(header->data, ELFDATA2LSB) << program;
        EXPECT_EQ(header->machine, kind->machine) << program << ": e_machine";
        EXPECT_EQ(header->flags & kind->flags_set, kind->flags_set)
            << program << ": e_flags 0x" << std::hex << header->flags;
    }
}

INSTANTIATE_TEST_SUITE_P(arch, built_packages, testing::ValuesIn(built_architectures()),
                         [](const testing::TestParamInfo<std::string> &info) {
                             return info.param;
                         });

// Only this machine's own packages go on to be installed: another
// architecture's programs cannot run on it (not without an emulator the
// installed packages know nothing about), so theirs are checked above only.

// ---- installed, run and purged in a throwaway root ----

// The install runs once, in the case that guards this machine's state around
// it; each behaviour of the installed packages is then a case of its own that
// reads what the install left. ctest runs every case in a process of its
// own, and this one first (CMakeLists.txt makes it the others' fixture).
// The install's own folder is emptied by the script, so what the cases after
// it must know is kept beside it:
//   not-judged                       why nothing of the install can be judged
//   install.status, .out, .err       the script's exit status and streams
const fs::path install_out = ZUVO_PACKAGE_RUNS;
const fs::path install_outcome = fs::path(ZUVO_PACKAGE_RUNS).concat(".outcome");

void note_outcome(const std::string &name, const std::string &text)
{
    std::ofstream(install_outcome / name) << text;
}

// What a skip of the guarding case means for the cases after it as well.
std::string not_judged(const std::string &why)
{
    note_outcome("not-judged", why);
    return why;
}

TEST(throwaway_install, leaves_this_machines_package_state_and_usr_as_they_were)
{
    fs::remove_all(install_outcome);
    fs::create_directories(install_outcome);
    for (const char *path :
         {"/usr/bin/zuvo-test", "/usr/bin/zuvo-sim", "/usr/bin/zuvo-with-devices"})
        if (fs::exists(fs::symlink_status(path)))
            SKIP_OR_FAIL_TIER("package",
                              not_judged(std::string(path) +
                                         " is already on this machine, so an install in a copy "
                                         "of its root would not start from nothing"));

    // The install must leave this machine's package state as it was, which
    // only shows while no one else changes it.
    if (std::string why = dpkg_unsettled(); !why.empty())
        SKIP_OR_FAIL_TIER("package", not_judged(why + "; this machine's package state cannot be "
                                                      "compared before and after the install"));

    machine_state before = machine_now();
    program_result check;
    std::string busy_meanwhile;
    {
        lock_watch watch;
        check = run({ZUVO_THROWAWAY_INSTALL, ZUVO_PACKAGES_FIRST, install_out.string()}, 600);
        busy_meanwhile = watch.seen();
    }
    machine_state after = machine_now();
    note_outcome("install.status", std::to_string(check.status));
    note_outcome("install.out", check.out);
    note_outcome("install.err", check.err);
    if (busy_meanwhile.empty())
        busy_meanwhile = dpkg_unsettled();
    bool unchanged = same_state(before, after);
    if (!unchanged && !busy_meanwhile.empty())
        SKIP_OR_FAIL_TIER("package",
                          not_judged("seen during the install: " + busy_meanwhile +
                                     "; a change to this machine's package state cannot be "
                                     "told from one the install made"));

    // The machine's own root, whatever happened in the copy.
    EXPECT_TRUE(before.dpkg_status == after.dpkg_status) << "/var/lib/dpkg/status changed";
    EXPECT_TRUE(before.dpkg_info == after.dpkg_info)
        << differences(before.dpkg_info, after.dpkg_info);
    EXPECT_TRUE(before.usr == after.usr) << differences(before.usr, after.usr);
    std::cout << "this machine: /var/lib/dpkg/status " << before.dpkg_status.size()
              << " bytes, /var/lib/dpkg/info " << before.dpkg_info.size() << " entries, /usr "
              << before.usr.size() << " entries, unchanged: " << (unchanged ? "yes" : "NO") << "\n";
}

// What the one install left, read once for the cases of the suite; a case
// whose install could not run or be judged skips, or fails, with the reason.
class installed_packages : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        outcome.not_judged = whole_file(install_outcome / "not-judged").value_or("");
        std::optional<std::string> status = whole_file(install_outcome / "install.status");
        outcome.status = status ? std::optional<int>(std::stoi(*status)) : std::nullopt;
        outcome.out = whole_file(install_outcome / "install.out").value_or("");
        outcome.err = whole_file(install_outcome / "install.err").value_or("");
    }

    void SetUp() override
    {
        if (!outcome.not_judged.empty())
            SKIP_OR_FAIL_TIER("package", outcome.not_judged);
        ASSERT_TRUE(outcome.status)
            << "no install has run: these cases read what "
               "package.throwaway_install.leaves_this_machines_package_state_and_usr_as_they_were "
               "left in "
            << install_out;
        if (*outcome.status == 77)
            SKIP_OR_FAIL_TIER("package", outcome.err);
        ASSERT_EQ(*outcome.status, 0) << outcome.out << outcome.err;
    }

    static std::string result(const char *name)
    {
        return whole_file(install_out / name).value_or("");
    }

  private:
    struct install_outcome_read {
        std::string not_judged;
        std::optional<int> status;
        std::string out;
        std::string err;
    };
    static inline install_outcome_read outcome;
};

TEST_F(installed_packages, are_both_installed_ok)
{
    EXPECT_EQ(result("installed.status"), "zuvo-sim " + version + " install ok installed\n" +
                                              "zuvo-test " + version + " install ok installed\n");
}

TEST_F(installed_packages, put_their_commands_on_the_path)
{
    EXPECT_EQ(result("commands"),
              "/usr/bin/zuvo-test\n/usr/bin/zuvo-sim\n/usr/bin/zuvo-with-devices\n");
}

TEST_F(installed_packages, man_finds_their_pages)
{
    EXPECT_EQ(result("man-w"), "/usr/share/man/man1/zuvo-test.1.gz\n"
                               "/usr/share/man/man1/zuvo-sim.1.gz\n"
                               "/usr/share/man/man1/zuvo-with-devices.1.gz\n");
}

TEST_F(installed_packages, installed_commands_alone_make_the_whole_run)
{
    EXPECT_EQ(result("run.status"), "0\n") << result("run.err");
    EXPECT_EQ(result("run.out"), expected_run_out());
    EXPECT_EQ(result("run.err"), expected_run_err);
}

// The installed helper's mounts stayed in a namespace of its own: the /dev
// it was started with and the mounts around it are as they were.
TEST_F(installed_packages, helper_mounts_only_in_a_namespace_of_its_own)
{
    EXPECT_FALSE(result("dev-before-run.list").empty());
    EXPECT_EQ(result("dev-after-run.list"), result("dev-before-run.list"));
    EXPECT_EQ(result("mounts-after-run"), result("mounts-before-run"));
}

TEST_F(installed_packages, helper_refuses_to_mount_where_no_namespace_was_made)
{
    EXPECT_EQ(result("refusal.status"), "2\n");
    EXPECT_EQ(result("refusal.err"),
              "with-devices: not in a private mount namespace, refusing to mount\n");
    EXPECT_EQ(result("refusal.out"), "");
    EXPECT_FALSE(result("mounts-before-run").empty());
    EXPECT_EQ(result("mounts-after-refusal"), result("mounts-before-run"));
}

// Purged: unknown to dpkg, and the copy's /usr, /etc and package database as
// they were before the install.
TEST_F(installed_packages, purge_leaves_no_trace)
{
    EXPECT_EQ(result("purged.status"), "dpkg-query: no packages found matching zuvo-test\n"
                                       "dpkg-query: no packages found matching zuvo-sim\n");
    std::vector<std::string> before_install = lines_of(result("before-install.list"));
    std::vector<std::string> after_purge = lines_of(result("after-purge.list"));
    EXPECT_FALSE(before_install.empty());
    EXPECT_TRUE(before_install == after_purge) << "diff " << (install_out / "before-install.list")
                                               << " " << (install_out / "after-purge.list");
    EXPECT_TRUE(result("before-install.status") == result("after-purge.status"))
        << "the copy's /var/lib/dpkg/status differs after the purge";

    // Every file the packages installed is gone (their folders may stay
    // where they were there before).
    std::vector<std::string> installed = lines_of(result("installed-files"));
    EXPECT_FALSE(installed.empty()) << "dpkg -L listed nothing";
    std::set<std::string> left;
    for (const std::string &path : installed)
        for (const std::string &entry : after_purge)
            if (entry[0] != 'd' && entry.find(" " + path + " ") != std::string::npos)
                left.insert(path);
    EXPECT_TRUE(left.empty()) << "left after the purge: " << *left.begin();
    std::cout << "installed " << installed.size() << " paths; after the purge: " << left.size()
              << " files left, /usr /etc /var/lib/dpkg/info of the copy as before the install: "
              << (before_install == after_purge ? "yes" : "NO") << "\n";
}

} // namespace
