// Attributes through the mount against the host's.
#include "support/harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Each test prepares files on the host under d(), starts the mount with serve(), and compares what
// calls through m() return with the host's own view.
class Attributes : public mount_test {
protected:
    // FUSE 2 keeps the library's default caching of a second.
    void settle() const
    {
        // Sleeping 1100 ms, just past that second, makes the next stat reach the server instead of
        // the kernel's cache; FUSE 3 runs skip the wait.
        if (!fuse3())
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
};

// Atime, block counts and device are not compared; st_ino is compared only when the caller asks
// for it.
void expect_same(const struct stat &a, const struct stat &b, bool same_inode, const std::string &what)
{
    if (same_inode) {
        EXPECT_EQ(a.st_ino, b.st_ino) << what;
    }
    EXPECT_EQ(a.st_mode, b.st_mode) << what;
    EXPECT_EQ(a.st_nlink, b.st_nlink) << what;
    EXPECT_EQ(a.st_uid, b.st_uid) << what;
    EXPECT_EQ(a.st_gid, b.st_gid) << what;
    EXPECT_EQ(a.st_size, b.st_size) << what;
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << what;
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec) << what;
    EXPECT_EQ(a.st_ctim.tv_sec, b.st_ctim.tv_sec) << what;
    EXPECT_EQ(a.st_ctim.tv_nsec, b.st_ctim.tv_nsec) << what;
}

TEST_F(Attributes, MatchTheHost)
{
    write_file(d("file"), "some content", 0640);
    // Owner 12 and group 34 differ from the test's own ids, so the uid and gid checks see values
    // carried over from the host.
    ASSERT_EQ(chown(d("file").c_str(), 12, 34), 0);
    ASSERT_EQ(symlink("file", d("link").c_str()), 0);
    serve();
    // Only the FUSE 3 program shows the host's inode numbers.
    for (const std::string &path : {std::string("/etc/hostname"), d("file"), data, d("link")}) {
        struct stat host, mirrored;
        ASSERT_EQ(lstat(path.c_str(), &host), 0) << path;
        ASSERT_EQ(lstat(m(path).c_str(), &mirrored), 0) << path;
        // /etc/hostname lies outside the data tree, and lstat keeps the symlink itself in the
        // comparison.
        expect_same(mirrored, host, fuse3() && on_root_file_system(path), path);
    }
    struct stat link;
    ASSERT_EQ(lstat(m(d("link")).c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    // A symlink's size is its target's length: "file" has 4 bytes.
    EXPECT_EQ(link.st_size, 4);

    struct stat st;
    EXPECT_EQ(lstat(m(d("missing")).c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    // Looking up a name below a regular file fails with ENOTDIR, not ENOENT.
    EXPECT_EQ(stat(m(d("file/below")).c_str(), &st), -1);
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(Attributes, HostChangesShowAtTheNextAccess)
{
    write_file(d("file"), "1234");
    serve();
    struct stat st;
    ASSERT_EQ(stat(m(d("file")).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    ASSERT_EQ(stat(m(d("later")).c_str(), &st), -1);

    write_file(d("file"), "123456789");
    write_file(d("later"), "x");
    settle();
    ASSERT_EQ(stat(m(d("file")).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 9);
    EXPECT_EQ(stat(m(d("later")).c_str(), &st), 0) << "no failed lookup is remembered";
    EXPECT_EQ(read_file(m(d("file"))), "123456789");

    ASSERT_EQ(unlink(d("later").c_str()), 0);
    settle();
    EXPECT_EQ(stat(m(d("later")).c_str(), &st), -1);
}

TEST_F(Attributes, OpenFilesAnswerFromTheirHandle)
{
    write_file(d("file"), "0123456789");
    serve();
    int fd = open(m(d("file")).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Only the host name goes; the descriptor opened through the mount stays usable.
    ASSERT_EQ(unlink(d("file").c_str()), 0);
    // The kernel asks with the handle when it must know an open file's size.
    EXPECT_EQ(lseek(fd, 0, SEEK_END), 10);
    // Truncating through the handle works after the unlink, so the next read returns 4 of the 8
    // bytes asked.
    EXPECT_EQ(ftruncate(fd, 4), 0) << strerror(errno);
    EXPECT_EQ(lseek(fd, 0, SEEK_END), 4);
    char buffer[8];
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 4);
    close(fd);
}

} // namespace
