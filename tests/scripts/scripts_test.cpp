// with-devices and the demo as a newcomer meets them. Where no private
// namespace can be made, both say so in one line of their own and end with
// with-devices' own status, never as though zuvo-test had failed; where one
// can, the demo tells the port's settings before, during and after the run
// in words.
#include "tests/support/ci.h"
#include "tests/support/files.h"
#include "tests/support/program_run.h"
#include "tests/support/row_name.h"
#include "tests/support/temporary_folder.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef ZUVO_SCRIPTS
#error "ZUVO_SCRIPTS must name the scripts folder"
#endif

namespace
{

// with-devices' status when it cannot make the namespace.
constexpr int exit_no_namespace = 125;
constexpr double script_limit = 30;

const std::string user_refusal =
    "with-devices: cannot make a private mount namespace: it needs root or unprivileged user "
    "namespaces; run it as root (e.g. sudo scripts/run-demo) or allow them (sysctl "
    "user.max_user_namespaces=10000; also kernel.unprivileged_userns_clone=1 where the kernel has "
    "it, kernel.apparmor_restrict_unprivileged_userns=0 on Ubuntu)\n";
const std::string root_refusal = "with-devices: cannot make a private mount namespace, even as "
                                 "root (a container without CAP_SYS_ADMIN?)\n";
const std::string no_unshare = "with-devices: cannot make a private mount namespace: it needs "
                               "unshare (Debian package util-linux)\n";

// A folder of stand-in commands, put first on PATH for the scripts a test
// starts (or alone on it), and the old PATH back at the end.
class stand_ins
{
  public:
    stand_ins()
    {
        const char *path = std::getenv("PATH");
        old_path_ = path != nullptr ? path : "/usr/bin:/bin";
    }
    ~stand_ins()
    {
        setenv("PATH", old_path_.c_str(), 1);
    }
    stand_ins(const stand_ins &) = delete;
    stand_ins &operator=(const stand_ins &) = delete;

    void add(const std::string &name, const std::string &body)
    {
        std::string path = folder + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
    }
    // An unshare that fails as the real one does where user namespaces are
    // refused, noting each call's arguments.
    void add_failing_unshare()
    {
        add("unshare", "echo \"$*\" >>\"$(dirname \"$0\")/unshare.calls\"\n"
                       "echo 'unshare: unshare failed: Operation not permitted' >&2\n"
                       "exit 1\n");
    }
    void add_id(int uid)
    {
        add("id", "echo " + std::to_string(uid) + "\n");
    }
    void use(bool alone)
    {
        std::string path = alone ? folder : folder + ":" + old_path_;
        setenv("PATH", path.c_str(), 1);
    }
    std::string unshare_calls() const
    {
        return whole_file(folder + "/unshare.calls").value_or("");
    }

  private:
    temporary_folder scratch_{"zuvo-script-test"};

  public:
    const std::string folder = scratch_.path;

  private:
    std::string old_path_;
};

struct refusal_case {
    const char *name;
    int uid;
    bool unshare_present;
    std::string message;
    std::string trial; // what the one call of unshare was given
};

const refusal_case refusal_cases[] = {
    {"ordinary_user_without_user_namespaces", 1000, true, user_refusal,
     "--user --map-root-user --mount --propagation private true\n"},
    {"root_without_mount_namespaces", 0, true, root_refusal,
     "--mount --propagation private true\n"},
    {"no_unshare_at_all", 1000, false, no_unshare, ""},
};

void PrintTo(const refusal_case &c, std::ostream *out)
{
    *out << c.name;
}

class refused_namespace : public ::testing::TestWithParam<refusal_case>
{
};

TEST_P(refused_namespace, with_devices_says_why_in_one_line_and_never_runs_the_command)
{
    const refusal_case &c = GetParam();
    stand_ins commands;
    ASSERT_FALSE(commands.folder.empty());
    commands.add_id(c.uid);
    if (c.unshare_present)
        commands.add_failing_unshare();
    // Without unshare the stand-ins are all there is on PATH.
    commands.use(!c.unshare_present);
    std::string marker = commands.folder + "/ran";
    running_program script =
        start_program({ZUVO_SCRIPTS "/with-devices", "ttyUSB0=" + commands.folder + "/id", "--",
                       "/bin/sh", "-c", "echo ran >" + marker});
    program_result result = finish_program(script, script_limit);

    EXPECT_EQ(result.status, exit_no_namespace);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(c.unshare_present ? commands.unshare_calls() : "", c.trial);
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the command ran";
    (void)unlink(marker.c_str());
}

INSTANTIATE_TEST_SUITE_P(scripts, refused_namespace, ::testing::ValuesIn(refusal_cases),
                         by_row_name);

// The part of with-devices that mounts, reached by hand. Each case runs in a
// throwaway namespace of its own, so that even a broken guard could cover no
// /dev but that one's.
struct guard_case {
    const char *name;
    const char *call; // a shell command; $0 is with-devices
};

const guard_case guard_cases[] = {
    // The namespace it was told it started from is the one it is in.
    {"told_the_namespace_it_is_in",
     "exec sh \"$0\" --inside-private-namespace \"$(readlink /proc/self/ns/mnt)\" \"\" -- /bin/true"},
    // Told some other namespace, but its parent is in the same one.
    {"its_parent_in_the_same_namespace",
     "sh \"$0\" --inside-private-namespace mnt:[0] \"\" -- /bin/true"},
};

void PrintTo(const guard_case &c, std::ostream *out)
{
    *out << c.name;
}

class mounting_part : public ::testing::TestWithParam<guard_case>
{
};

TEST_P(mounting_part, refuses_to_mount_outside_a_namespace_of_its_own)
{
    if (const std::string &why = namespaces_missing(); !why.empty())
        SKIP_OR_FAIL_TIER("scripts", why);
    std::vector<std::string> throwaway{"/usr/bin/unshare", "--mount", "--propagation", "private"};
    if (geteuid() != 0)
        throwaway.insert(throwaway.begin() + 1, {"--user", "--map-root-user"});
    throwaway.insert(throwaway.end(),
                     {"/bin/sh", "-c", GetParam().call, ZUVO_SCRIPTS "/with-devices"});
    running_program guarded = start_program(throwaway);
    program_result result = finish_program(guarded, script_limit);

    // Had it mounted, /bin/true would have run and ended with 0.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "with-devices: not in a private mount namespace, refusing to mount\n");
}

INSTANTIATE_TEST_SUITE_P(scripts, mounting_part, ::testing::ValuesIn(guard_cases), by_row_name);

TEST(run_demo, without_a_namespace_claims_no_exit_status_of_zuvo_test)
{
    stand_ins commands;
    ASSERT_FALSE(commands.folder.empty());
    commands.add_id(1000);
    commands.add_failing_unshare();
    commands.use(false);
    running_program demo =
        start_program({ZUVO_SCRIPTS "/run-demo", ZUVO_TEST_PROGRAM, ZUVO_SIM_PROGRAM});
    program_result result = finish_program(demo, script_limit);

    EXPECT_EQ(result.status, exit_no_namespace);
    EXPECT_EQ(result.out.find("exited with status"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("line settings"), std::string::npos) << result.out;
    EXPECT_EQ(result.err,
              user_refusal +
                  "== zuvo-test did not run: no private namespace for the simulated /dev\n");
}

TEST(run_demo, tells_the_settings_before_during_and_after_in_words)
{
    if (const std::string &why = namespaces_missing(); !why.empty())
        SKIP_OR_FAIL_TIER("scripts", why);
    running_program demo =
        start_program({ZUVO_SCRIPTS "/run-demo", ZUVO_TEST_PROGRAM, ZUVO_SIM_PROGRAM});
    program_result result = finish_program(demo, script_limit);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("\n== zuvo-test exited with status 0\n"), std::string::npos);
    // The port starts as a fresh USB serial port would, so the program's
    // working settings and the restore both show.
    const std::string former = "9600 baud, 8 data bits, no parity, 1 stop bit, XON/XOFF flow "
                               "control, canonical, echo, a read waits for a whole line";
    size_t report = result.out.find("== line settings the device saw");
    ASSERT_NE(report, std::string::npos) << result.out;
    EXPECT_EQ(result.out.substr(report),
              "== line settings the device saw: before the run, during it, after the restore\n"
              "   before: " +
                  former +
                  "\n"
                  "   during: 38400 baud, 8 data bits, no parity, 1 stop bit, no flow control, "
                  "raw, no echo, a read waits up to 3.0 s for the first byte\n"
                  "   after:  " +
                  former +
                  "\n"
                  "   (a pseudo-terminal always reports 8 data bits and no parity: the program's "
                  "even parity shows on a real serial line, in the vm tier)\n"
                  "== after the restore the port is exactly as it was before the run\n");
}

} // namespace
