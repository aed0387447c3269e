// The shared handlers called directly on a scratch directory, for the cases
// a mount cannot force: refusing fillers, tiny buffers, a full descriptor
// table, the handle forms, the exact host descriptors used.
#include "ops/host/host_path.h"
#include "ops/ops.h"
#include "ops/open/shares.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <linux/falloc.h>
#include <map>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

// A filler that records what it takes and refuses at chosen calls.
struct listing {
    // The names the filler accepted, in the order it took them; offsets runs alongside, holding
    // each accepted entry's next offset. The two maps are keyed by name, so a name taken twice
    // keeps only its last attributes and form.
    std::vector<std::string> names;
    std::vector<off_t> offsets;
    std::map<std::string, struct stat> attributes;
    std::map<std::string, bool> full;
    std::set<int> refuse_at;  // call numbers, counted from 0 across calls
    // Counts refused calls as well as accepted ones, so calls minus names.size() is the number
    // refused so far; list_all relies on that difference to tell a round that refused an entry
    // from a round that reached the end.
    int calls = 0;

    // The call number is checked before it is incremented. For example, with refuse_at = {0}, the
    // first call is number 0, so it is refused and calls becomes 1; nothing is recorded, and false
    // reaches the handler as a full buffer.
    bool take(const char *name, const struct stat *st, off_t next, bool plus)
    {
        if (refuse_at.count(calls++))
            return false;
        names.push_back(name);
        offsets.push_back(next);
        attributes[name] = *st;
        full[name] = plus;
        return true;
    }
};

#if FUSE_MAJOR_VERSION >= 3
// Adapts take to the library's fill signature. A zero return accepts the entry, and a nonzero
// return tells readdir to stop. FUSE_FILL_DIR_PLUS marks an entry delivered with full attributes.
int filler(void *buffer, const char *name, const struct stat *st, off_t next, fuse_fill_dir_flags flags)
{
    return static_cast<listing *>(buffer)->take(name, st, next, (flags & FUSE_FILL_DIR_PLUS) != 0) ? 0 : 1;
}
#else
// The older signature carries no flags, so every entry is recorded as short form.
int filler(void *buffer, const char *name, const struct stat *st, off_t next)
{
    return static_cast<listing *>(buffer)->take(name, st, next, false) ? 0 : 1;
}
#endif

class Handlers : public ::testing::Test {
protected:
    // The scratch directory goes under /var/tmp. Setting the umask to 0 makes the modes passed to
    // the handlers land exactly, which the checks on 0640, 0700 and 0644 depend on. pin_host_root
    // must succeed before any handler runs.
    void SetUp() override
    {
        // On the root's file system, whose inode numbers the handlers pass on.
        char dir_template[] = "/var/tmp/nbf-handlers-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        umask(0);  // as the programs run
        ASSERT_EQ(ops::pin_host_root(), 0);
    }
    // Removes the whole scratch tree through the shell; the name mkdtemp produced contains no
    // spaces.
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    std::string path(const std::string &name) const { return dir + "/" + name; }
    // Creates or truncates with mode 0644, which stays exact under the umask set in SetUp. An
    // ASSERT failure here returns only from this helper, not from the calling test.
    void make(const std::string &name, const std::string &content = "")
    {
        int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    void expect_attribute_sizes();
    // Reads at most 256 bytes. A file that cannot be opened, or a failed read, gives an empty
    // string, because n is then 0 or negative and the string is cut to 0.
    std::string read_back(const std::string &name) const
    {
        std::string bytes(256, '\0');
        int fd = ::open(path(name).c_str(), O_RDONLY);
        ssize_t n = fd < 0 ? 0 : ::read(fd, bytes.data(), bytes.size());
        ::close(fd);
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return bytes;
    }
    // Uses EXPECT rather than ASSERT, so a failed open still returns fi, carrying whatever fh the
    // handler left.
    fuse_file_info opened(const std::string &name, int flags = O_RDWR)
    {
        fuse_file_info fi{};
        fi.flags = flags;
        EXPECT_EQ(ops::open(path(name).c_str(), &fi), 0);
        return fi;
    }
    // Lists the directory through readdir, continuing at the offset of the
    // last accepted entry as the library does.
    void list_all(fuse_file_info &fi, listing &out, bool full = false)
    {
        // Each round calls readdir from the offset after the last accepted entry. A round that
        // only refused keeps the same offset, so the refused entry is offered again. The loop ends
        // on the first round that neither accepted nor refused anything, which means readdir
        // offered no entry. For example, with refuse_at = {0}, round one refuses call 0 and leaves
        // offset 0; round two starts again at 0. The limit of 1000 rounds turns an endless listing
        // into a failure.
        off_t offset = 0;
        for (int round = 0; round < 1000; ++round) {
            size_t before = out.names.size();
            int refused_before = out.calls - static_cast<int>(before);
            EXPECT_EQ(ops::readdir(nullptr, &out, filler, offset, &fi, full), 0);
            if (!out.names.empty())
                offset = out.offsets.back();
            bool refused = out.calls - static_cast<int>(out.names.size()) > refused_before;
            if (out.names.size() == before && !refused)
                return;
        }
        ADD_FAILURE() << "listing never ended";
    }

    std::string dir;
};

// The directory holds 52 entries: 50 files plus "." and "..". The refusals are numbered across all
// rounds, so calls 7 and 8 refuse the same entry twice in a row.
TEST_F(Handlers, ReaddirResumesWithoutSkippingOrRepeating)
{
    std::set<std::string> expected = {".", ".."};
    for (int i = 0; i < 50; ++i) {
        make("f" + std::to_string(i));
        expected.insert("f" + std::to_string(i));
    }
    fuse_file_info fi{};
    ASSERT_EQ(ops::opendir(dir.c_str(), &fi), 0);

    listing out;
    out.refuse_at = {0, 7, 8, 20, 52};  // the first entry, twice in a row, the end
    list_all(fi, out);
    // Comparing the size catches an entry delivered twice, which the set comparison that follows
    // would hide.
    EXPECT_EQ(out.names.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(out.names.begin(), out.names.end()), expected);

    // Offset 0 after the listing advanced starts again at the first entry.
    listing again;
    // A fresh listing on the same handle restarts from offset 0 and must produce the same names in
    // the same order.
    list_all(fi, again);
    EXPECT_EQ(again.names, out.names);
    EXPECT_EQ(ops::releasedir(nullptr, &fi), 0);
}

// Ten files plus "." and ".." give 12 entries.
TEST_F(Handlers, ReaddirKeepsARefusedEntryAfterASeek)
{
    for (int i = 0; i < 10; ++i)
        make("f" + std::to_string(i));
    fuse_file_info fi{};
    ASSERT_EQ(ops::opendir(dir.c_str(), &fi), 0);
    listing first;
    list_all(fi, first);
    ASSERT_EQ(first.names.size(), 12u);

    // Seek to the fifth entry's start and refuse at once: nothing delivered,
    // and the same offset then delivers that entry first.
    off_t fifth = first.offsets[3];
    listing refused;
    refused.refuse_at = {0};
    // The refusal at call 0 delivers nothing. The handle must still hold the refused entry and
    // keep fifth as its next offset, so that no entry is lost.
    EXPECT_EQ(ops::readdir(nullptr, &refused, filler, fifth, &fi, false), 0);
    EXPECT_TRUE(refused.names.empty());
    EXPECT_EQ(ops::directory(&fi)->next_offset, fifth);
    ASSERT_NE(ops::directory(&fi)->entry, nullptr);

    listing rest;
    EXPECT_EQ(ops::readdir(nullptr, &rest, filler, fifth, &fi, false), 0);
    // The continuation must give exactly the entries from index 4 onward of the first listing.
    EXPECT_EQ(rest.names, std::vector<std::string>(first.names.begin() + 4, first.names.end()));

    // At the end, the same offset delivers nothing.
    listing after;
    EXPECT_EQ(ops::readdir(nullptr, &after, filler, rest.offsets.back(), &fi, false), 0);
    EXPECT_TRUE(after.names.empty());
    ops::releasedir(nullptr, &fi);
}

// Four entries plus "." and ".." give the six names counted later. "vanishing" exists only so it
// can be removed while a listing is in progress.
TEST_F(Handlers, ReaddirAttributeForms)
{
    make("file", "abc");
    ASSERT_EQ(::symlink("file", path("link").c_str()), 0);
    ASSERT_EQ(::mkdir(path("sub").c_str(), 0700), 0);
    make("vanishing");
    struct stat host;
    ASSERT_EQ(::lstat(path("link").c_str(), &host), 0);

    fuse_file_info fi{};
    ASSERT_EQ(ops::opendir(dir.c_str(), &fi), 0);
    listing brief;
    list_all(fi, brief, false);
    // Short form: the inode and the type bits, nothing else.
    EXPECT_EQ(brief.attributes["link"].st_ino, host.st_ino);
    // In short form only the type bits are set, so st_mode equals the bare S_IFLNK, and st_size
    // stays 0 even for a 3-byte file.
    EXPECT_EQ(brief.attributes["link"].st_mode, S_IFLNK);
    EXPECT_EQ(brief.attributes["sub"].st_mode, S_IFDIR);
    EXPECT_EQ(brief.attributes["file"].st_size, 0);

    listing full;
    list_all(fi, full, true);
    // Only a version 3 library passes the plus flag through filler; with the older signature take
    // records false and these checks could not hold.
    if (FUSE_MAJOR_VERSION >= 3) {
        // A link describes itself, not its target.
        EXPECT_TRUE(full.full["link"]);
        EXPECT_EQ(full.attributes["link"].st_mode, host.st_mode);
        // The link's size is 4, the length of its target name "file".
        EXPECT_EQ(full.attributes["link"].st_size, 4);
        EXPECT_EQ(full.attributes["sub"].st_mode, S_IFDIR | 0700u);
        EXPECT_EQ(full.attributes["file"].st_size, 3);
    }

    // An entry removed between the read and its stat lists in short form.
    listing racing;
    list_all(fi, racing, true);
    // Finds the position of "vanishing" in a full listing, to use as the call number at which to
    // refuse.
    ASSERT_EQ(racing.names.size(), 6u);
    auto at = std::find(racing.names.begin(), racing.names.end(), "vanishing") - racing.names.begin();
    listing partial;
    // A new listing counts calls from 0 with no earlier refusals, so call number at is the one
    // that offers "vanishing", as long as the order matches the racing listing.
    partial.refuse_at = {static_cast<int>(at)};
    ASSERT_EQ(ops::readdir(nullptr, &partial, filler, 0, &fi, true), 0);
    ASSERT_EQ(::unlink(path("vanishing").c_str()), 0);
    // The second readdir resumes after the last accepted entry, or at 0 if "vanishing" came first.
    // Its call count is now past at, so it refuses nothing. The kept entry's stat now fails, and
    // the entry must arrive in short form with only S_IFREG.
    off_t resume = partial.names.empty() ? 0 : partial.offsets.back();
    ASSERT_EQ(ops::readdir(nullptr, &partial, filler, resume, &fi, true), 0);
    EXPECT_EQ(partial.names.size(), 6u);
    EXPECT_FALSE(partial.full["vanishing"]);
    EXPECT_EQ(partial.attributes["vanishing"].st_mode, S_IFREG);
    ops::releasedir(nullptr, &fi);
}

// fh is preset to 77 so that the check can show both failures left the handle field untouched.
TEST_F(Handlers, OpendirFailuresStoreNoHandle)
{
    make("file");
    fuse_file_info fi{};
    fi.fh = 77;
    EXPECT_EQ(ops::opendir(path("file").c_str(), &fi), -ENOTDIR);
    EXPECT_EQ(ops::opendir(path("missing").c_str(), &fi), -ENOENT);
    EXPECT_EQ(fi.fh, 77u);
}

// The target "abcdefgh" is 8 bytes. A size of 9 fits it and its terminator. A size of 8 keeps 7
// characters and writes the terminator at buffer[7], leaving buffer[8] as 'x'.
TEST_F(Handlers, ReadlinkTerminatesWithinTheBuffer)
{
    ASSERT_EQ(::symlink("abcdefgh", path("link").c_str()), 0);
    char buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    EXPECT_EQ(ops::readlink(path("link").c_str(), buffer, 9), 0);  // exactly size - 1
    EXPECT_STREQ(buffer, "abcdefgh");
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    EXPECT_EQ(ops::readlink(path("link").c_str(), buffer, 8), 0);  // one byte short
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(buffer[8], 'x');
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    // With size 0 a terminator at size - 1 would fall one byte before the pointer. Passing buffer
    // + 1 lets buffer[0] show that nothing was written there.
    EXPECT_EQ(ops::readlink(path("link").c_str(), buffer + 1, 0), -EINVAL);
    EXPECT_EQ(buffer[0], 'x') << "nothing written before the buffer";
    make("file");
    // A regular file is not a link, so the result is -EINVAL.
    EXPECT_EQ(ops::readlink(path("file").c_str(), buffer, sizeof buffer), -EINVAL);
}

TEST_F(Handlers, MknodRenameAndFlags)
{
    EXPECT_EQ(ops::mknod(path("fifo").c_str(), S_IFIFO | 0640, 0), 0);
    EXPECT_EQ(ops::mknod(path("plain").c_str(), S_IFREG | 0600, 0), 0);
    struct stat st;
    ASSERT_EQ(::lstat(path("fifo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFIFO | 0640u);
    ASSERT_EQ(::lstat(path("plain").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0600u);

    make("a", "A");
    make("b", "B");
    // Both rename flags are rejected with -EINVAL. The following access check shows that "a" was
    // neither moved nor exchanged.
    EXPECT_EQ(ops::rename(path("a").c_str(), path("b").c_str(), RENAME_NOREPLACE), -EINVAL);
    EXPECT_EQ(ops::rename(path("a").c_str(), path("b").c_str(), RENAME_EXCHANGE), -EINVAL);
    EXPECT_EQ(::access(path("a").c_str(), F_OK), 0);
    EXPECT_EQ(ops::rename(path("a").c_str(), path("b").c_str(), 0), 0);
    EXPECT_EQ(::access(path("a").c_str(), F_OK), -1);
    EXPECT_EQ(ops::link(path("b").c_str(), path("c").c_str()), 0);
    // A second link to an existing name fails with -EEXIST.
    EXPECT_EQ(ops::link(path("b").c_str(), path("c").c_str()), -EEXIST);
}

// The kernel has followed every symbolic link of the caller's path before
// the request comes, so a link in a path means it was swapped in since:
// no handler acts through one. Those that act on a final link itself do so.
TEST_F(Handlers, PathsNeverRunThroughSymbolicLinks)
{
    make("target", "0123456789");
    ASSERT_EQ(::symlink("target", path("link").c_str()), 0);
    ASSERT_EQ(::mkdir(path("real").c_str(), 0755), 0);
    make("real/file", "abc");
    ASSERT_EQ(::symlink("real", path("dirlink").c_str()), 0);
    // link ends in a symbolic link. through crosses the link "dirlink" in the middle of the path.
    // beside names something new beneath that link.
    const std::string link = path("link"), through = path("dirlink/file"), beside = path("dirlink/new");

    EXPECT_EQ(ops::chmod(link.c_str(), 0604, nullptr), -ELOOP);
    EXPECT_EQ(ops::truncate(link.c_str(), 4, nullptr), -ELOOP);
    EXPECT_EQ(ops::access(link.c_str(), F_OK), -ELOOP);
    fuse_file_info fi{};
    fi.flags = O_RDWR;
    EXPECT_EQ(ops::open(link.c_str(), &fi), -ELOOP);
    struct stat st;
    char buffer[64];
    const timespec zero[2] = {{0, 0}, {0, 0}};
    struct statvfs vfs;
    // The initializer runs each handler in order as the vector is built. fi is reused across
    // create, open and opendir, all of which are expected to fail. The comma expression sets
    // allow_delete to 1 just before unlink, and it is set back to 0 once the vector is built.
    const std::vector<std::pair<const char *, int>> refused = {
        {"getattr", ops::getattr(through.c_str(), &st, nullptr)},
        {"readlink", ops::readlink(through.c_str(), buffer, sizeof buffer)},
        {"mknod", ops::mknod(beside.c_str(), S_IFIFO | 0600, 0)},
        {"mkdir", ops::mkdir(beside.c_str(), 0700)},
        {"symlink", ops::symlink("x", beside.c_str())},
        {"rename from", ops::rename(through.c_str(), path("moved").c_str(), 0)},
        {"rename to", ops::rename(path("target").c_str(), beside.c_str(), 0)},
        {"link", ops::link(through.c_str(), path("linked").c_str())},
        {"chmod", ops::chmod(through.c_str(), 0600, nullptr)},
        {"chown", ops::chown(through.c_str(), 1, 1, nullptr)},
        {"truncate", ops::truncate(through.c_str(), 0, nullptr)},
        {"utimens", ops::utimens(through.c_str(), zero, nullptr)},
        {"access", ops::access(through.c_str(), F_OK)},
        {"statfs", ops::statfs(through.c_str(), &vfs)},
        {"setxattr", ops::setxattr(through.c_str(), "user.a", "1", 1, 0)},
        {"getxattr", ops::getxattr(through.c_str(), "user.a", buffer, sizeof buffer)},
        {"listxattr", ops::listxattr(through.c_str(), buffer, sizeof buffer)},
        {"removexattr", ops::removexattr(through.c_str(), "user.a")},
        {"create", ops::create(beside.c_str(), 0600, &fi)},
        {"open", ops::open(through.c_str(), &fi)},
        {"opendir", ops::opendir(path("dirlink").c_str(), &fi)},
        {"unlink", (allow_delete = 1, ops::unlink(through.c_str()))},
        {"rmdir", ops::rmdir(path("dirlink/sub").c_str())},
    };
    allow_delete = 0;
    for (const auto &[handler, result] : refused)
        EXPECT_EQ(result, -ELOOP) << handler;
    // Nothing reached the directory behind the link: its file keeps "abc", and no "new" was
    // created there.
    EXPECT_EQ(read_back("real/file"), "abc");
    EXPECT_EQ(::access(path("real/new").c_str(), F_OK), -1);

    // chown and utimens on a final link act on the link itself. The target keeps mode 0644, size
    // 10 and owner 0, which assumes the process runs as root.
    EXPECT_EQ(ops::chown(link.c_str(), 1, 2, nullptr), 0);
    const timespec old_times[2] = {{1000, 0}, {2000, 0}};
    EXPECT_EQ(ops::utimens(link.c_str(), old_times, nullptr), 0);

    struct stat target, self;
    ASSERT_EQ(::stat(path("target").c_str(), &target), 0);
    ASSERT_EQ(::lstat(link.c_str(), &self), 0);
    EXPECT_EQ(target.st_mode & 07777, 0644u);
    EXPECT_EQ(target.st_size, 10);
    EXPECT_EQ(target.st_uid, 0u);
    EXPECT_NE(target.st_mtime, 2000);
    EXPECT_EQ(self.st_uid, 1u);
    EXPECT_EQ(self.st_gid, 2u);
    EXPECT_EQ(self.st_mtime, 2000);
    EXPECT_EQ(self.st_atime, 1000);

    // UTIME_OMIT changes nothing; UTIME_NOW takes the clock.
    const timespec omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    EXPECT_EQ(ops::utimens(link.c_str(), omit, nullptr), 0);
    ASSERT_EQ(::lstat(link.c_str(), &self), 0);
    EXPECT_EQ(self.st_mtime, 2000);
    // UTIME_NOW sets only the access time, and it must lie within the last minute. The
    // modification time, set to UTIME_OMIT, stays at 2000.
    const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    EXPECT_EQ(ops::utimens(link.c_str(), now, nullptr), 0);
    ASSERT_EQ(::lstat(link.c_str(), &self), 0);
    EXPECT_GT(self.st_atime, time(nullptr) - 60);
    EXPECT_EQ(self.st_mtime, 2000);

    // A missing name gives -ENOENT, not -ELOOP.
    EXPECT_EQ(ops::chmod(path("missing").c_str(), 0600, nullptr), -ENOENT);
    EXPECT_EQ(ops::access(path("missing").c_str(), F_OK), -ENOENT);
}

TEST_F(Handlers, HandleFormsWorkAfterTheNameIsGone)
{
    make("file", "0123456789");
    fuse_file_info fi = opened("file");
    // The name is removed while the handle stays open, so every later call has to go through fi.
    ASSERT_EQ(::unlink(path("file").c_str()), 0);

    struct stat st;
    EXPECT_EQ(ops::getattr(nullptr, &st, &fi), 0);
    // An unlinked file that is still open has a link count of 0.
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(ops::chmod(nullptr, 0600, &fi), 0);
    EXPECT_EQ(ops::chown(nullptr, 3, 4, &fi), 0);
    EXPECT_EQ(ops::truncate(nullptr, 5, &fi), 0);
    const timespec times[2] = {{10, 0}, {20, 0}};
    EXPECT_EQ(ops::utimens(nullptr, times, &fi), 0);
    ASSERT_EQ(ops::getattr(nullptr, &st, &fi), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0600u);
    EXPECT_EQ(st.st_uid, 3u);
    EXPECT_EQ(st.st_size, 5);
    // The values are mode 0600, owner 3, size 5 after the truncate, and modification time 20 from
    // times[1].
    EXPECT_EQ(st.st_mtime, 20);
    // The handle wins even when a path is given.
    EXPECT_EQ(ops::getattr(path("file").c_str(), &st, &fi), 0);
    EXPECT_EQ(ops::getattr(path("file").c_str(), &st, nullptr), -ENOENT);
    EXPECT_EQ(ops::release(nullptr, &fi), 0);
}

// Both ways to the last component: the kernel's *xattrat calls, and the
// descriptor's link that older kernels need. A final symbolic link is
// acted on itself.
TEST_F(Handlers, ExtendedAttributeSizes)
{
    // The first pass uses the default way of reaching attributes. The second calls
    // xattr_by_link_only first, and expect_attribute_sizes then repeats every check that way.
    for (bool by_link : {false, true}) {
        if (by_link)
            ops::xattr_by_link_only();
        SCOPED_TRACE(by_link ? "by the descriptor's link" : "relative to the directory");
        expect_attribute_sizes();
    }
}

void Handlers::expect_attribute_sizes()
{
    // Removes the previous pass's file and link, so the symlink call below can succeed.
    std::system(("rm -f " + dir + "/file " + dir + "/link").c_str());
    make("file");
    const std::string file = path("file"), link = path("link");
    ASSERT_EQ(::symlink("file", link.c_str()), 0);
    // The trusted attribute is set through the link and must land on the link itself. lgetxattr
    // finds it there, and a getxattr on the target finds nothing.
    EXPECT_EQ(ops::setxattr(link.c_str(), "trusted.mark", "1", 1, 0), 0);
    char mark[4];
    EXPECT_EQ(::lgetxattr(link.c_str(), "trusted.mark", mark, sizeof mark), 1);
    EXPECT_EQ(ops::getxattr(file.c_str(), "trusted.mark", mark, sizeof mark), -ENODATA);
    EXPECT_EQ(ops::getxattr(link.c_str(), "trusted.mark", mark, sizeof mark), 1);
    // Hosts that refuse user attributes skip the rest; those attributes are tried only on the
    // regular file.
    if (::setxattr(file.c_str(), "user.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "no user extended attributes on " << dir;
    EXPECT_EQ(ops::setxattr(file.c_str(), "user.colour", "blue", 4, XATTR_CREATE), 0);
    EXPECT_EQ(ops::setxattr(file.c_str(), "user.colour", "red", 3, XATTR_CREATE), -EEXIST);
    char buffer[64];
    // A null buffer of size 0 asks for the value's length, which is 4. A 2-byte buffer is too
    // small and gives -ERANGE.
    EXPECT_EQ(ops::getxattr(file.c_str(), "user.colour", nullptr, 0), 4);
    EXPECT_EQ(ops::getxattr(file.c_str(), "user.colour", buffer, 2), -ERANGE);
    EXPECT_EQ(ops::getxattr(file.c_str(), "user.colour", buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "blue");
    int needed = ops::listxattr(file.c_str(), nullptr, 0);
    // Each listed name carries its terminator: 11 bytes for "user.probe" plus 12 for "user.colour"
    // make 23.
    EXPECT_EQ(needed, static_cast<int>(sizeof "user.probe" + sizeof "user.colour"));
    EXPECT_EQ(ops::listxattr(file.c_str(), buffer, 3), -ERANGE);
    EXPECT_EQ(ops::removexattr(file.c_str(), "user.colour"), 0);
    EXPECT_EQ(ops::getxattr(file.c_str(), "user.colour", buffer, sizeof buffer), -ENODATA);
}

TEST_F(Handlers, CreateAndOpenSetOnlyTheHandle)
{
    fuse_file_info fi{};
    fi.flags = O_WRONLY | O_CREAT | O_EXCL;
    fi.direct_io = 0;
    fi.keep_cache = 0;
    // The file mode 0640 is exact because the umask is 0.
    ASSERT_EQ(ops::create(path("new").c_str(), 0640, &fi), 0);
    struct stat st;
    ASSERT_EQ(::fstat(ops::file_descriptor(&fi), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0640u);
    ops::release(nullptr, &fi);

    fuse_file_info again{};
    again.flags = O_WRONLY | O_CREAT | O_EXCL;
    // fh is preset to 99 so that the checks can show failed create and open calls leave it alone.
    again.fh = 99;
    EXPECT_EQ(ops::create(path("new").c_str(), 0640, &again), -EEXIST);
    EXPECT_EQ(again.fh, 99u);
    again.flags = O_RDONLY;
    EXPECT_EQ(ops::open(path("missing").c_str(), &again), -ENOENT);
    EXPECT_EQ(again.fh, 99u);

    fuse_file_info reader = opened("new", O_RDONLY);
    // open leaves flags as given and leaves direct_io and keep_cache at 0.
    EXPECT_EQ(reader.flags, O_RDONLY);
    EXPECT_EQ(reader.direct_io, 0u);
    EXPECT_EQ(reader.keep_cache, 0u);
    EXPECT_EQ(fcntl(ops::file_descriptor(&reader), F_GETFD), FD_CLOEXEC) << "a started program inherits none";
    ops::release(nullptr, &reader);

    // A create that meets what it could not have made (a FIFO nobody reads,
    // which an open for writing would wait on for good) opens nothing; a
    // regular file that appeared is opened as asked.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0666), 0);
    // A create that blocked on the FIFO would be ended by SIGALRM after 10 seconds instead of
    // hanging. alarm(0) cancels it afterwards.
    alarm(10);
    for (int access : {O_WRONLY, O_RDONLY, O_RDWR}) {
        fuse_file_info fi_fifo{};
        // Each access mode is tried with O_CREAT but without O_EXCL. All of them must fail with
        // -EEXIST, leaving fh at 99.
        fi_fifo.flags = access | O_CREAT;
        fi_fifo.fh = 99;
        EXPECT_EQ(ops::create(path("fifo").c_str(), 0644, &fi_fifo), -EEXIST) << access;
        EXPECT_EQ(fi_fifo.fh, 99u);
    }
    alarm(0);
    fuse_file_info existing{};
    existing.flags = O_WRONLY | O_CREAT | O_TRUNC;
    // On an existing regular file, create opens the file that is there, so the 0600 passed here
    // does not replace its 0640.
    ASSERT_EQ(ops::create(path("new").c_str(), 0600, &existing), 0);
    ASSERT_EQ(::fstat(ops::file_descriptor(&existing), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFREG | 0640u) << "the existing file, not a new one";
    ops::release(nullptr, &existing);
}

TEST_F(Handlers, ReadWriteAndBuffers)
{
    make("file", "hello world");
    fuse_file_info fi = opened("file");
    char buffer[32];
    // The file holds "hello world", 11 bytes. A read at offset 6 gives "world". Reads at the end
    // of the file or past it give 0.
    EXPECT_EQ(ops::read(nullptr, buffer, 5, 6, &fi), 5);
    EXPECT_EQ(std::string(buffer, 5), "world");
    EXPECT_EQ(ops::read(nullptr, buffer, 5, 11, &fi), 0);
    EXPECT_EQ(ops::read(nullptr, buffer, 5, 1000, &fi), 0);
    EXPECT_EQ(ops::write(nullptr, "HELLO", 5, 0, &fi), 5);
    // The descriptor's position is still 0 after a read and a write, so both were positional.
    EXPECT_EQ(::lseek(ops::file_descriptor(&fi), 0, SEEK_CUR), 0) << "positional transfers only";

    // What read_buf hands the library is all there is up to the end of the
    // file; the library's copy moves it on, twice on one worker.
    for (int round = 0; round < 2; ++round) {
        fuse_bufvec *vector = nullptr;
        // From offset 3 the file "HELLO world" has 8 bytes left, "LO world", so the 64 asked for
        // shrink to 8.
        ASSERT_EQ(ops::read_buf(nullptr, &vector, 64, 3, &fi), 0);
        ASSERT_NE(vector, nullptr);
        EXPECT_EQ(vector->count, 1u);
        EXPECT_EQ(vector->buf[0].size, 8u) << "the end of the file";
        fuse_bufvec into = FUSE_BUFVEC_INIT(sizeof buffer);
        into.buf[0].mem = buffer;
        EXPECT_EQ(fuse_buf_copy(&into, vector, static_cast<fuse_buf_copy_flags>(0)), 8);
        EXPECT_EQ(std::string(buffer, 8), "LO world");
        // A memory buffer belongs to the caller and is freed here, along with the vector. A
        // descriptor buffer has no memory of its own to free.
        if (!(vector->buf[0].flags & FUSE_BUF_IS_FD))
            free(vector->buf[0].mem);
        free(vector);
    }
    // A full count from inside a page: the kernel's largest read, which
    // spans one page more than it fills, is whole too.
    make("large", std::string(3 * 131072, 'L'));
    fuse_file_info large = opened("large");
    for (off_t offset : {off_t{0}, off_t{4097}, off_t{131071}}) {
        fuse_bufvec *vector = nullptr;
        ASSERT_EQ(ops::read_buf(nullptr, &vector, 131072, offset, &large), 0);
        EXPECT_EQ(fuse_buf_size(vector), 131072u) << "short at " << offset;
        if (!(vector->buf[0].flags & FUSE_BUF_IS_FD))
            free(vector->buf[0].mem);
        free(vector);
    }
    ops::release(nullptr, &large);

    char source_bytes[] = "0123456789";
    fuse_bufvec source = FUSE_BUFVEC_INIT(10);
    source.buf[0].mem = source_bytes;
    // Writing 10 bytes at offset 20 of the 11-byte file leaves a hole and makes the size 30.
    EXPECT_EQ(ops::write_buf(nullptr, &source, 20, &fi), 10);
    struct stat st;
    ASSERT_EQ(::fstat(ops::file_descriptor(&fi), &st), 0);
    EXPECT_EQ(st.st_size, 30);
    EXPECT_EQ(ops::read(nullptr, buffer, 10, 20, &fi), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    ops::release(nullptr, &fi);
}

// A write the host takes only part of (a file size limit here, a full disk
// elsewhere) answers that part, from memory and from the kernel's pipe,
// except to the kernel's write-back of cached pages, which takes no count.
// A read that meets an error after part of the data (a mapping of a file
// past its end, read through /proc) answers the part only where the kernel
// hands the reply to the reader as it is: the reads that name their owner.
TEST_F(Handlers, PartsTheHostTookOrGaveAreAnswered)
{
    make("file");
    fuse_file_info fi = opened("file", O_WRONLY);
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of ending the process.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = {10, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // Under the 10-byte limit, a 16-byte write at offset 4 can store only bytes 4 to 9, so the
    // answer is 6. At offset 10 nothing fits.
    EXPECT_EQ(ops::write(nullptr, "0123456789abcdef", 16, 4, &fi), 6);
    EXPECT_EQ(ops::write(nullptr, "x", 1, 10, &fi), -EFBIG) << "nothing taken";
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(::write(ends[1], "0123456789abcdef", 16), 16);
    fuse_bufvec piped = FUSE_BUFVEC_INIT(16);
    piped.buf[0].flags = FUSE_BUF_IS_FD;
    piped.buf[0].fd = ends[0];
    // From the pipe at offset 0, only the 10 bytes below the limit are taken.
    EXPECT_EQ(ops::write_buf(nullptr, &piped, 0, &fi), 10) << "from the kernel's pipe";
    fi.writepage = 1;
    // With writepage set, the same partial write answers -EFBIG instead of a count.
    EXPECT_EQ(ops::write(nullptr, "0123456789abcdef", 16, 4, &fi), -EFBIG) << "a page written back";
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, old_handler);
    close(ends[0]);
    close(ends[1]);
    ops::release(nullptr, &fi);

    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    make("page", std::string(page, 'p'));
    int backing = ::open(path("page").c_str(), O_RDONLY | O_CLOEXEC);
    // The mapping spans two pages of a one-page file. Reading its second page through
    // /proc/self/mem fails after the first page has been read.
    void *area = mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, backing, 0);
    ASSERT_NE(area, MAP_FAILED);
    fuse_file_info memory{};
    // fh is set directly to a descriptor for /proc/self/mem. The mapping's address serves as the
    // read offset.
    memory.fh = static_cast<uint64_t>(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
    off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(area));
    std::vector<char> into(2 * page);
    fuse_bufvec *vector = nullptr;
    // With lock_owner 0, both read forms answer -EIO for the whole read.
    EXPECT_EQ(ops::read(nullptr, into.data(), 2 * page, at, &memory), -EIO) << "a read that fills the cache";
    EXPECT_EQ(ops::read_buf(nullptr, &vector, 2 * page, at, &memory), -EIO) << "a read that fills the cache";
    memory.lock_owner = 1;
    // With lock_owner set, the page read before the error is answered. A read of the second page
    // alone still gives -EIO.
    EXPECT_EQ(ops::read(nullptr, into.data(), 2 * page, at, &memory), static_cast<int>(page));
    EXPECT_EQ(std::string(into.data(), page), std::string(page, 'p'));
    EXPECT_EQ(ops::read(nullptr, into.data(), page, at + static_cast<off_t>(page), &memory), -EIO) << "the next";
    ASSERT_EQ(ops::read_buf(nullptr, &vector, 2 * page, at, &memory), 0);
    EXPECT_EQ(fuse_buf_size(vector), page);
    if (!(vector->buf[0].flags & FUSE_BUF_IS_FD))
        free(vector->buf[0].mem);
    free(vector);
    close(ops::file_descriptor(&memory));
    munmap(area, 2 * page);
    close(backing);
}

TEST_F(Handlers, FlushFsyncAndReleaseOnBadDescriptors)
{
    make("file", "x");
    fuse_file_info fi = opened("file");
    // flush succeeds, and so does fsync with datasync both 0 and 1.
    EXPECT_EQ(ops::flush(nullptr, &fi), 0);
    EXPECT_EQ(ops::fsync(nullptr, 0, &fi), 0);
    EXPECT_EQ(ops::fsync(nullptr, 1, &fi), 0);

    // With the descriptor table full the duplicate fails; the close-time
    // work then runs through the number kept spare for it, and the flush
    // succeeds as the host's close would, time and again. The handle itself
    // stays usable.
    ops::settle_shares({});
    std::vector<int> fillers;
    int fd;
    // Opens /dev/null until the table is full, stopping at 100000 descriptors so that a very high
    // limit still ends the loop.
    while ((fd = ::open("/dev/null", O_RDONLY)) >= 0 && fillers.size() < 100000)
        fillers.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
    // Two flushes while the table is full, and one after it is emptied, must all succeed.
    EXPECT_EQ(ops::flush(nullptr, &fi), 0);
    EXPECT_EQ(ops::flush(nullptr, &fi), 0);
    for (int f : fillers)
        ::close(f);
    EXPECT_EQ(ops::flush(nullptr, &fi), 0);
    ops::release(nullptr, &fi);

    fuse_file_info dead{};
    // A handle of -1 releases without error, but fsync on it fails with -EBADF.
    dead.fh = static_cast<uint64_t>(-1);
    EXPECT_EQ(ops::release(nullptr, &dead), 0);
    EXPECT_EQ(ops::fsync(nullptr, 0, &dead), -EBADF);
}

TEST_F(Handlers, FallocateOnlyInItsPlainMode)
{
    make("file", "abcd");
    fuse_file_info fi = opened("file");
    // Any fallocate mode bit is refused with -EOPNOTSUPP, and the size stays 4.
    EXPECT_EQ(ops::fallocate(nullptr, FALLOC_FL_KEEP_SIZE, 0, 4096, &fi), -EOPNOTSUPP);
    EXPECT_EQ(ops::fallocate(nullptr, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 2, &fi), -EOPNOTSUPP);
    struct stat st;
    ASSERT_EQ(::fstat(ops::file_descriptor(&fi), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    // Plain mode 0 extends the file to 8192. A negative offset gives -EINVAL.
    EXPECT_EQ(ops::fallocate(nullptr, 0, 0, 8192, &fi), 0);
    ASSERT_EQ(::fstat(ops::file_descriptor(&fi), &st), 0);
    EXPECT_EQ(st.st_size, 8192);
    EXPECT_EQ(ops::fallocate(nullptr, 0, -1, 10, &fi), -EINVAL);
    ops::release(nullptr, &fi);
}

TEST_F(Handlers, CopyAndSeekLeavePositionsAlone)
{
    make("in", "0123456789");
    make("out", "..........");
    fuse_file_info in = opened("in", O_RDONLY);
    fuse_file_info out = opened("out", O_RDWR);
    // Copies "2345" from offset 2 of "in" into offsets 5 to 8 of "out". Neither descriptor's
    // position moves.
    EXPECT_EQ(ops::copy_file_range(nullptr, &in, 2, nullptr, &out, 5, 4, 0), 4);
    EXPECT_EQ(::lseek(ops::file_descriptor(&in), 0, SEEK_CUR), 0);
    EXPECT_EQ(::lseek(ops::file_descriptor(&out), 0, SEEK_CUR), 0);
    char buffer[10];
    EXPECT_EQ(ops::read(nullptr, buffer, 10, 0, &out), 10);
    EXPECT_EQ(std::string(buffer, 10), ".....2345.");
    // The unknown flags value gives -EINVAL.
    EXPECT_EQ(ops::copy_file_range(nullptr, &in, 0, nullptr, &out, 0, 4, 12345), -EINVAL);

    // lseek answers the new offset. SEEK_DATA from 20, past the end of the 10-byte file, gives
    // -ENXIO. A negative SEEK_SET gives -EINVAL.
    EXPECT_EQ(ops::lseek(nullptr, 3, SEEK_SET, &in), 3);
    EXPECT_EQ(ops::lseek(nullptr, 0, SEEK_END, &in), 10);
    EXPECT_EQ(ops::lseek(nullptr, 20, SEEK_DATA, &in), -ENXIO);
    EXPECT_EQ(ops::lseek(nullptr, -1, SEEK_SET, &in), -EINVAL);
    ops::release(nullptr, &in);
    ops::release(nullptr, &out);
}

TEST_F(Handlers, FlockConflictsBetweenHandles)
{
    make("file");
    // Each opened call makes its own handle, so the two flock calls conflict with each other: b's
    // exclusive try fails while a holds the lock, and its shared lock succeeds once a unlocks.
    fuse_file_info a = opened("file");
    fuse_file_info b = opened("file");
    EXPECT_EQ(ops::flock(nullptr, &a, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(ops::flock(nullptr, &b, LOCK_EX | LOCK_NB), -EWOULDBLOCK);
    EXPECT_EQ(ops::flock(nullptr, &a, LOCK_UN), 0);
    EXPECT_EQ(ops::flock(nullptr, &b, LOCK_SH | LOCK_NB), 0);
    ops::release(nullptr, &a);
    ops::release(nullptr, &b);
}

} // namespace
