// The program's decision on another caller's access, beside the kernel's
// for the same caller, object and access control list.
#include "ops/host/caller_access.h"
#include "ops/host/search_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<gid_t> &caller_groups = *new std::vector<gid_t>;

int fetch_groups(int size, gid_t list[])
{
    int count = static_cast<int>(caller_groups.size());
    for (int i = 0; i < count && i < size; ++i)
        list[i] = caller_groups[static_cast<size_t>(i)];
    return count;
}

// The kernel's answer: access(2) by a process with the caller's ids.
int kernel_answer(const std::string &path, uid_t uid, gid_t gid, int mask)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(caller_groups.size(), caller_groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(2);
        _exit(access(path.c_str(), mask) == 0 ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST(CallerAccess, DecidesAsTheKernelDoes)
{
    if (geteuid() != 0 || std::system("command -v setfacl >/dev/null") != 0)
        GTEST_SKIP() << "needs root and setfacl";
    char dir_template[] = "/tmp/nbf-access-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    ASSERT_EQ(chmod(dir_template, 0755), 0);
    const std::string object = std::string(dir_template) + "/o";
    // Modes, with and without lists: a named user that grants and one that
    // refuses what the others' bits allow, a named group, a mask that limits
    // a named entry, an empty group class, a private directory opened to
    // one user.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0600", ""}, {"0640", ""}, {"0604", ""}, {"0070", ""}, {"0600", "u:1234:r--"},
        {"0644", "u:1234:---"}, {"0640", "g:2345:rw-"}, {"0600", "u:1234:rwx,m::r--"},
        {"0604", "u:1234:rw-,m::---"}, {"0700", "u:1234:r-x"}, {"0750", "g:1234:--x,u:1235:rwx"},
        {"0660", "g:2345:r--,g:3456:-w-"}, {"0644", "g:2345:---"},
    };
    struct caller_case {
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
    };
    // The last one belongs to more groups than a small list holds, the
    // object's and a refusing one last of all.
    std::vector<gid_t> many;
    for (gid_t g = 5000; g < 5069; ++g)
        many.push_back(g);
    many.insert(many.end(), {0, 2345});
    const std::vector<caller_case> callers = {
        {1234, 1234, {}}, {1235, 1235, {2345}}, {1236, 0, {}}, {1237, 1237, {2345, 3456}}, {1238, 1238, many}};
    for (bool directory : {false, true})
        for (const auto &[mode, list] : cases) {
            std::string make = std::string("rm -rf ") + object + " && " + (directory ? "mkdir " : "touch ") + object +
                               " && chown 0:0 " + object + " && chmod " + mode + " " + object;
            if (!list.empty())
                make += " && setfacl -m " + list + " " + object;
            ASSERT_EQ(std::system(make.c_str()), 0) << make;
            int fd = open(object.c_str(), O_PATH);
            struct stat st;
            ASSERT_EQ(fstat(fd, &st), 0);
            for (const auto &c : callers) {
                caller_groups = c.groups;
                for (int mask : {R_OK, W_OK, X_OK, R_OK | W_OK, R_OK | X_OK}) {
                    ops::request_caller caller;
                    caller.uid = c.uid;
                    caller.gid = c.gid;
                    caller.fetch_groups = fetch_groups;
                    int ours = ops::caller_may(caller, fd, st, mask) == 0 ? 0 : 1;
                    EXPECT_EQ(ours, kernel_answer(object, c.uid, c.gid, mask))
                        << (directory ? "directory " : "file ") << mode << " " << list << ", caller " << c.uid
                        << ", mask " << mask;
                }
            }
            close(fd);
        }
    std::system((std::string("rm -rf ") + dir_template).c_str());
}

// Walks from the host's root to path one directory at a time, as the
// program walks another caller's path, and keeps what it found; the last
// directory.
ops::dir_identity walk_and_keep(ops::request_caller &caller, const std::string &path,
                                const std::function<void()> &before_keeping = [] {})
{
    auto &&walk = ops::begin_search_walk();
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ops::dir_identity reached{};
    for (size_t at = 1;;) {
        struct stat st;
        size_t length = at > 1 ? at - 2 : 0;
        EXPECT_EQ(ops::watch_and_stat(walk, fd, st, path.c_str() + 1, length), 0);
        struct statx sx;
        EXPECT_EQ(statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx), 0);
        reached = {st.st_dev, st.st_ino, sx.stx_mnt_id};
        if (at >= path.size())
            break;
        size_t slash = path.find('/', at);
        slash = slash == std::string::npos ? path.size() : slash;
        int next = openat(fd, path.substr(at, slash - at).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
        EXPECT_GE(fd, 0) << path;
        at = slash + 1;
    }
    close(fd);
    before_keeping();
    ops::keep_search_walk(walk, caller, reached);
    return reached;
}

// A change to one directory drops what was remembered of the walks that
// passed it, and nothing else: another user changing its own directories
// over and over must not make everybody's deep paths cost their square.
TEST(CallerAccess, RememberedWalksForgetOnlyWhatChanged)
{
    ops::start_search_cache(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(ops::search_cache_on());
    char base[] = "/tmp/nbf-walks-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    ASSERT_EQ(chmod(base, 0755), 0);
    const std::string deep = std::string(base) + "/a/b", own = std::string(base) + "/c";
    ASSERT_EQ(std::system(("mkdir -p " + deep + " " + own + " && chmod -R 0755 " + base).c_str()), 0);
    ops::request_caller caller;
    caller.uid = 1235;
    caller.gid = 1235;
    ops::dir_identity b = walk_and_keep(caller, deep), c = walk_and_keep(caller, own);
    EXPECT_TRUE(ops::search_known(caller, b));
    EXPECT_TRUE(ops::search_known(caller, c));
    for (mode_t mode : {0700, 0755, 0711}) {
        ASSERT_EQ(chmod(own.c_str(), mode), 0);
        EXPECT_FALSE(ops::search_known(caller, c));
        EXPECT_TRUE(ops::search_known(caller, b)) << "a change beside the walk";
        c = walk_and_keep(caller, own);
    }
    // Times anybody who may write a directory sets (here on the way):
    // nothing the checks read changed.
    const std::string a = std::string(base) + "/a";
    for (const std::string &touched : {std::string(base), a, deep}) {
        ASSERT_EQ(utimensat(AT_FDCWD, touched.c_str(), nullptr, 0), 0);
        EXPECT_TRUE(ops::search_known(caller, b)) << "times of " << touched;
    }
    // A walk that read a change undone before it was looked at is not
    // kept.
    ASSERT_EQ(mkdir((a + "/d").c_str(), 0755), 0);
    ASSERT_EQ(chmod(a.c_str(), 0711), 0);
    ops::dir_identity d = walk_and_keep(caller, a + "/d", [&] { ASSERT_EQ(chmod(a.c_str(), 0755), 0); });
    EXPECT_FALSE(ops::search_known(caller, d)) << "kept from a mode undone";
    // (Whether b went with the change depends on when it was looked at.)
    b = walk_and_keep(caller, deep);
    EXPECT_TRUE(ops::search_known(caller, b));
    if (std::system("command -v setfacl >/dev/null") == 0) {
        ASSERT_EQ(std::system(("setfacl -m u:1235:--- " + a).c_str()), 0);
        EXPECT_FALSE(ops::search_known(caller, b)) << "an access control list on the way";
        b = walk_and_keep(caller, deep);
        EXPECT_TRUE(ops::search_known(caller, b));
    }
    ASSERT_EQ(chmod(a.c_str(), 0700), 0);
    EXPECT_FALSE(ops::search_known(caller, b)) << "a change on the way";
    std::system((std::string("rm -rf ") + base).c_str());
}

} // namespace
