// The command-line scan, the launcher check and the backing-file broker.
#include "policy/deletion.h"
#include "exports.h"
#include "startup/backing_broker.h"
#include "startup/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// fuse_args is copied out of st before release_startup runs, so it stays readable after the state
// is released.
struct scanned {
    int result;
    startup_state st;
    std::vector<std::string> fuse_args;
};

// argv points into the local copy of args; the copies of fuse_argv are made before release, and
// the list is checked to end with nullptr.
scanned scan(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    scanned out{};
    out.result = scan_command_line(static_cast<int>(args.size()), argv.data(), out.st);
    if (out.st.fuse_argv) {
        for (int i = 0; i < out.st.fuse_argc; ++i)
            out.fuse_args.push_back(out.st.fuse_argv[i]);
        EXPECT_EQ(out.st.fuse_argv[out.st.fuse_argc], nullptr);
    }
    release_startup(out.st);
    return out;
}

std::string read_file_text(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Values wrap to their low 32 bits: 4294967296 is 2^32 and gives 0, 4294967303 is 2^32 + 7 and
// gives 7, and 4294967295 comes back as -1. Leading spaces and signs are accepted as strtol
// accepts them, while any trailing character, a space included, gives -1.
TEST(ParseId, FollowsStrtolAndKeepsTheLow32Bits)
{
    EXPECT_EQ(parse_id("1000"), 1000);
    EXPECT_EQ(parse_id("  +5"), 5);
    EXPECT_EQ(parse_id("-0"), 0);
    EXPECT_EQ(parse_id("4294967296"), 0);
    EXPECT_EQ(parse_id("4294967295"), -1);
    EXPECT_EQ(parse_id("4294967303"), 7);
    EXPECT_EQ(parse_id("12abc"), -1);
    EXPECT_EQ(parse_id(""), -1);
    EXPECT_EQ(parse_id("   "), -1);
    EXPECT_EQ(parse_id("5 "), -1);
    EXPECT_EQ(parse_id("-"), -1);
}

// Only the separate forms "-u VALUE" and "-g VALUE" and the bare "--allow-delete" and
// "--posix-acl" are taken out; "-u1000" and "--allow-delete=1" pass through to FUSE, which is why
// uid stays -1 in the second scan.
TEST(ScanCommandLine, TakesOutItsOwnOptionsAndKeepsTheRestInOrder)
{
    allow_delete = 0;
    auto s = scan({"prog", "-u", "1000", "-g", "1000", "/mnt", "-o", "ro"});
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.st.uid, 1000);
    EXPECT_EQ(s.st.gid, 1000);
    EXPECT_EQ(s.fuse_args, (std::vector<std::string>{"prog", "/mnt", "-o", "ro"}));
    EXPECT_EQ(allow_delete, 0);

    EXPECT_FALSE(s.st.posix_acl);

    s = scan({"prog", "/mnt", "--allow-delete", "-u1000", "--allow-delete=1", "-g", "3", "--posix-acl"});
    EXPECT_EQ(allow_delete, 1);
    EXPECT_TRUE(s.st.posix_acl);
    EXPECT_EQ(s.st.uid, -1);
    EXPECT_EQ(s.st.gid, 3);
    EXPECT_EQ(s.fuse_args, (std::vector<std::string>{"prog", "/mnt", "-u1000", "--allow-delete=1"}));
    allow_delete = 0;

    // Shares: a whole decimal number after "=", each option one argument.
    EXPECT_EQ(s.st.user_waits, -1);
    // A share option is taken only in its "=" form, so a bare "--user-waits" passes through;
    // 4294967294 is accepted and 4294967295 is refused.
    s = scan({"prog", "--user-waits=5", "/mnt", "--user-lock-helpers=0", "--user-open-files=4294967294",
              "--user-waits"});
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.st.user_waits, 5);
    EXPECT_EQ(s.st.user_lock_helpers, 0);
    EXPECT_EQ(s.st.user_open_files, 4294967294);
    EXPECT_EQ(s.fuse_args, (std::vector<std::string>{"prog", "/mnt", "--user-waits"}));
    // An empty value, a sign, a space or trailing letters each make the whole scan fail with
    // scan_bad_share.
    for (const char *bad : {"--user-waits=", "--user-waits=-1", "--user-lock-helpers=4294967295",
                            "--user-open-files=1x", "--user-waits= 1", "--user-waits=+1"})
        EXPECT_EQ(scan({"prog", bad, "/mnt"}).result, scan_bad_share) << bad;
}

// The argument after -u or -g is always used as its value: "-u --allow-delete" gives uid -1 and
// leaves the switch off, and in "-u -g 5" the "-g" is taken as the uid, so "5" goes to FUSE. A
// later -u overrides an earlier one, and a final "-g" with no value is dropped and keeps gid 0.
TEST(ScanCommandLine, ValuesAreTakenWhateverTheyLookLike)
{
    allow_delete = 0;
    auto s = scan({"prog", "-u", "--allow-delete", "-g", "7"});
    EXPECT_EQ(s.st.uid, -1);
    EXPECT_EQ(s.st.gid, 7);
    EXPECT_EQ(allow_delete, 0);

    s = scan({"prog", "-u", "-g", "5"});
    EXPECT_EQ(s.st.uid, -1);
    EXPECT_EQ(s.st.gid, -1);
    EXPECT_EQ(s.fuse_args, (std::vector<std::string>{"prog", "5"}));

    s = scan({"prog", "-u", "1", "-u", "2", "-g", "0", "-g"});
    EXPECT_EQ(s.st.uid, 2);
    EXPECT_EQ(s.st.gid, 0);
    EXPECT_EQ(s.fuse_args, std::vector<std::string>{"prog"});
}

// With argc 0 the scan reports scan_no_arguments and never sets fuse_argv.
TEST(ScanCommandLine, NoArgumentsAtAll)
{
    startup_state st;
    char *argv[] = {nullptr};
    EXPECT_EQ(scan_command_line(0, argv, st), scan_no_arguments);
    EXPECT_EQ(st.fuse_argv, nullptr);
}

// Unsetting after each test keeps the variable from reaching later tests.
class LauncherCheck : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("PROCESS_CHECK_CALLER"); }
};

// With an accepted code the parent's name is never read, so parent_name stays null.
TEST_F(LauncherCheck, AcceptedCodesSkipTheParentName)
{
    for (const char *code : {"qv", "zj"}) {
        setenv("PROCESS_CHECK_CALLER", code, 1);
        startup_state st;
        EXPECT_TRUE(launcher_accepted(st)) << code;
        EXPECT_EQ(st.parent_name, nullptr);
    }
}

// Only exact codes are accepted: a different case, an extra character, a trailing space, an empty
// value or a prefix each fall back to reading the parent's name, which must equal what
// process_name_by_pid reports for getppid().
TEST_F(LauncherCheck, OtherCodesLeaveItToTheParent)
{
    // The parent of a test process is not the launching daemon.
    for (const char *code : {"QV", "qvx", "qv ", "", "z"}) {
        setenv("PROCESS_CHECK_CALLER", code, 1);
        startup_state st;
        EXPECT_FALSE(launcher_accepted(st)) << code;
        char *expected = process_name_by_pid(getppid());
        ASSERT_NE(st.parent_name, nullptr);
        EXPECT_STREQ(st.parent_name, expected);
        free(expected);
        release_startup(st);
    }
}

// The name keeps its trailing newline and holds at most 15 characters; a negative or absent pid
// gives nullptr.
TEST(ProcessName, ReadsCommWithItsNewline)
{
    char *name = process_name_by_pid(getpid());
    ASSERT_NE(name, nullptr);
    std::string text = name;
    free(name);
    EXPECT_EQ(text, std::string(program_invocation_short_name).substr(0, 15) + "\n");
    EXPECT_EQ(process_name_by_pid(-5), nullptr);
    EXPECT_EQ(process_name_by_pid(0x3fffffff), nullptr);
}


// The broker registers only regular files opened for reading or writing,
// closes only ids it registered, and runs as the served user with nothing
// but the right to register. A stand-in for the device refuses the
// registration itself (ENOTTY), which shows that the request got past the
// broker's own rules. Requests from many threads at once, some of them
// interrupted by signals, each get their own answer.
TEST(BackingBroker, RegistersOnlyOpenedRegularFiles)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the broker changes its ids";
    char dir_template[] = "/tmp/nbf-broker-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string file = std::string(dir_template) + "/f";
    int channel[2];
    // SOCK_SEQPACKET keeps every request and answer a separate message.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel), 0);
    pid_t broker = fork();
    if (broker == 0) {
        close(channel[0]);
        run_backing_broker(channel[1], open("/dev/null", O_RDWR), 65534, 65534);
    }
    close(channel[1]);
    int fd = open(file.c_str(), O_CREAT | O_RDWR, 0666);
    int read_only = open(file.c_str(), O_RDONLY);
    int path_only = open(file.c_str(), O_PATH);
    int directory = open(dir_template, O_RDONLY | O_DIRECTORY);
    // A readable or writable regular file gets as far as the device and gets -ENOTTY; an O_PATH
    // descriptor, a directory or no descriptor gets -EINVAL; releasing an id never registered gets
    // -ENOENT, while tell only sends the message.
    EXPECT_EQ(ask_backing_broker(channel[0], {backing_register, 0}, read_only), -ENOTTY);
    EXPECT_EQ(ask_backing_broker(channel[0], {backing_register, 0}, path_only), -EINVAL);
    EXPECT_EQ(ask_backing_broker(channel[0], {backing_register, 0}, directory), -EINVAL);
    EXPECT_EQ(ask_backing_broker(channel[0], {backing_register, 0}, -1), -EINVAL);
    EXPECT_EQ(ask_backing_broker(channel[0], {backing_register, 0}, fd), -ENOTTY);
    EXPECT_EQ(ask_backing_broker(channel[0], {backing_release, 1}, -1), -ENOENT);
    EXPECT_TRUE(tell_backing_broker(channel[0], {backing_release, 1}));

    // The handler is installed without SA_RESTART, so the signals can interrupt the askers'
    // blocking calls with EINTR.
    struct sigaction quiet = {}, before;
    quiet.sa_handler = [](int) {};
    sigaction(SIGUSR1, &quiet, &before);
    std::atomic<int> wrong{0};
    std::vector<std::thread> askers;
    // Odd threads register and expect -ENOTTY, even threads release id 7 and expect -ENOENT; any
    // other answer counts as wrong.
    for (int t = 0; t < 4; ++t)
        askers.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i)
                if (t % 2 ? ask_backing_broker(channel[0], {backing_register, 0}, read_only) != -ENOTTY
                          : ask_backing_broker(channel[0], {backing_release, 7}, -1) != -ENOENT)
                    ++wrong;
        });
    // Each thread gets 2000 signals while it is asking.
    for (int i = 0; i < 2000; ++i)
        for (auto &asker : askers)
            pthread_kill(asker.native_handle(), SIGUSR1);
    for (auto &asker : askers)
        asker.join();
    sigaction(SIGUSR1, &before, nullptr);
    EXPECT_EQ(wrong, 0) << "answers lost to signals or given to the wrong request";

    std::string status = read_file_text("/proc/" + std::to_string(broker) + "/status");
    EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nGroups:\t65534 \n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nCapEff:\t0000000000200000\n"), std::string::npos) << "CAP_SYS_ADMIN alone";
    EXPECT_NE(status.find("\nCapPrm:\t0000000000200000\n"), std::string::npos) << "CAP_SYS_ADMIN alone";

    // Closing the test's end of the channel is what makes the broker finish, and it must exit with
    // status 0.
    close(channel[0]);
    int wait_status = -1;
    EXPECT_EQ(waitpid(broker, &wait_status, 0), broker);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << "ends with its server";
    for (int d : {fd, read_only, path_only, directory})
        close(d);
    unlink(file.c_str());
    rmdir(dir_template);
}

} // namespace
