/*
 * Runs real system programs through proc::run and proc::spawn and checks what the child sees and
 * what comes back. The child should see arguments passed without a shell, a lookup on PATH, the
 * requested environment edits and working folder, no extra inherited descriptors, and default
 * SIGPIPE and SIGXFSZ handling. The results should tell exit codes from signals, report start
 * failures as error text, and capture both output streams however large they are. The tests share
 * no state except the process-wide signal dispositions, which one test changes and restores around
 * its own calls.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "kit/process_state.hpp"

using namespace sorvel;
namespace fs = std::filesystem;

TEST(ProcessRun, ArgumentsReachTheProgramVerbatim) {
    std::vector<std::string> args = {"two words", "$HOME", "*", "'quoted'", "", "a;b|c", "-n"};
    // printf reuses the "[%s]" format for each argument, so every argument appears in its own
    // brackets: "$HOME" and "*" come back unexpanded, the empty argument as "[]", and "-n" is
    // printed rather than taken as an option.
    auto r = proc::run("/usr/bin/printf", {"[%s]", "two words", "$HOME", "*", "'quoted'", "", "a;b|c", "-n"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->stdout_bytes, "[two words][$HOME][*]['quoted'][][a;b|c][-n]");
    EXPECT_EQ(r->stderr_bytes, "");
}

TEST(ProcessRun, LooksProgramsUpOnPath) {
    // A name without a slash must be found through PATH; echo adds the trailing newline.
    auto r = proc::run("echo", {"hello"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stdout_bytes, "hello\n");
    EXPECT_EQ(r->status.code, 0);
}

TEST(ProcessRun, ExitCodesAndSignals) {
    auto f = proc::run("/bin/false", {});
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->status.code, 1);
    EXPECT_FALSE(f->status.signal);
    EXPECT_FALSE(f->status.success());

    // The shell sends SIGTERM to itself, so it ends by a signal and not by an exit call.
    auto k = proc::run("/bin/sh", {"-c", "kill -TERM $$"});
    ASSERT_TRUE(k.ok());
    // A death by signal leaves code unset and puts the signal number in signal.
    EXPECT_FALSE(k->status.code);
    EXPECT_EQ(k->status.signal, SIGTERM);
    EXPECT_FALSE(k->status.success());
}

TEST(ProcessRun, ProgramsThatCannotStart) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        proc::Options options;
    };
    proc::Options bad_dir;
    bad_dir.working_dir = "/no/such/folder";
    // Each case fails at a different step: the PATH lookup, a missing file, an empty name, a file
    // without execute permission, a working folder that does not exist, and an argument with an
    // embedded NUL that cannot become a C string.
    std::vector<Case> cases = {
        {"sorvel-no-such-program", {}, {}},
        {"/no/such/program", {}, {}},
        {"", {}, {}},
        {"/etc/hostname", {}, {}},  // not executable
        {"/bin/echo", {}, bad_dir},
        {"/bin/echo", {std::string("a\0b", 3)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto r = proc::run(c.program, c.args, c.options);
        ASSERT_FALSE(r.ok());
        EXPECT_FALSE(r.error().empty());
    }
    auto missing = proc::run("/no/such/program", {});
    // The message for a missing program is the system's plain description of ENOENT, with nothing
    // added.
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(ProcessRun, BothStreamsAreCapturedWhateverTheirSize) {
    // Fills the error pipe first: a runner that read only standard output
    // until its end would wait forever.
    auto r = proc::run("/bin/sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero; echo end"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->stderr_bytes.size(), 300000u);
    // The 200000 zero bytes plus "end\n" from echo make 200004.
    EXPECT_EQ(r->stdout_bytes.size(), 200004u);
}

TEST(ProcessRun, OutputAsTextReplacesInvalidUtf8) {
    // printf turns the octal escape into the single byte 0xFF, which is not valid UTF-8:
    // stdout_bytes keeps it as is, while stdout_text puts U+FFFD, encoded as EF BF BD, in its
    // place.
    auto r = proc::run("/usr/bin/printf", {"ok\\377\\n"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->stdout_bytes, "ok\xff\n");
    EXPECT_EQ(r->stdout_text(), "ok\xEF\xBF\xBD\n");
}

TEST(ProcessRun, StandardInputIsEmpty) {
    // cat without arguments copies standard input until its end, so an immediate, empty,
    // successful exit shows the child's input is already at its end.
    auto r = proc::run("/bin/cat", {});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->stdout_bytes, "");
}

TEST(ProcessRun, EnvironmentChangesAndWorkingFolder) {
    sorvel::testkit::EnvGuard guard;
    guard.set("SORVEL_TEST_REMOVED", "yes");
    guard.set("SORVEL_TEST_REPLACED", "old");
    proc::Options o;
    // A nullopt value removes the variable from the child's environment; a string value adds it or
    // replaces an inherited one.
    o.env = {{"SORVEL_TEST_ADDED", "1"}, {"SORVEL_TEST_REMOVED", std::nullopt}, {"SORVEL_TEST_REPLACED", "new"}};
    auto r = proc::run("/usr/bin/env", {}, o);
    ASSERT_TRUE(r.ok());
    const std::string& env = r->stdout_bytes;
    // The leading newline makes this a whole-line match, so a variable whose name merely ends the
    // same way does not count.
    EXPECT_NE(env.find("\nSORVEL_TEST_ADDED=1\n"), std::string::npos);
    EXPECT_EQ(env.find("SORVEL_TEST_REMOVED"), std::string::npos);
    EXPECT_NE(env.find("SORVEL_TEST_REPLACED=new\n"), std::string::npos);
    EXPECT_EQ(env.find("SORVEL_TEST_REPLACED=old"), std::string::npos);
    EXPECT_NE(env.find("\nPATH="), std::string::npos);  // the rest is inherited

    proc::Options in_tmp;
    in_tmp.working_dir = fs::temp_directory_path().string();
    // pwd -P prints the physical path with links resolved, so it is compared with the canonical
    // form of the temporary folder.
    auto pwd = proc::run("/bin/pwd", {"-P"}, in_tmp);
    ASSERT_TRUE(pwd.ok());
    EXPECT_EQ(pwd->stdout_bytes, fs::canonical(fs::temp_directory_path()).string() + "\n");
}

TEST(ProcessRun, ChildrenGetOnlyTheirStandardStreamsAndDefaultSigpipe) {
    // dup2 leaves the copy at descriptor 99 without close-on-exec, so only the runner closing
    // descriptors keeps it out of the child.
    int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, 99), 99);
    // Ignored dispositions survive exec, so the runner has to reset them in the child for this to
    // pass.
    auto old = ::signal(SIGPIPE, SIG_IGN);  // as the launcher runs
    auto old_xfsz = ::signal(SIGXFSZ, SIG_IGN);
    auto fds = proc::run("/bin/ls", {"/proc/self/fd"});
    auto status = proc::run("/bin/cat", {"/proc/self/status"});
    ::signal(SIGXFSZ, old_xfsz);
    ::signal(SIGPIPE, old);
    ::close(99);
    ::close(fd);
    ASSERT_TRUE(fds.ok());
    std::istringstream listed(fds->stdout_bytes);
    std::vector<std::string> open_fds;
    for (std::string n; listed >> n;) open_fds.push_back(n);
    // 0-2, plus the one ls opened to list the folder.
    EXPECT_LE(open_fds.size(), 4u) << fds->stdout_bytes;
    EXPECT_EQ(std::find(open_fds.begin(), open_fds.end(), "99"), open_fds.end());

    ASSERT_TRUE(status.ok());
    // SigIgn is a 16-digit hex mask in which bit n-1 stands for signal n; the offset 8 skips
    // "SigIgn:" and the tab.
    auto at = status->stdout_bytes.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos);
    unsigned long long ignored = std::stoull(status->stdout_bytes.substr(at + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u);
}

TEST(ProcessSpawn, StartsAndIsWaitedForOnce) {
    auto c = proc::spawn("/bin/sh", {"-c", "exit 7"}, {}, proc::Stream::null);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_GT(c->pid(), 0);
    auto st = c->wait();
    EXPECT_EQ(st.code, 7);
    // The first wait already reaped the child, so a second one returns a status with neither code
    // nor signal set.
    auto again = c->wait();
    EXPECT_FALSE(again.code);
    EXPECT_FALSE(again.signal);

    auto bad = proc::spawn("sorvel-no-such-program", {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "No such file or directory");
}
