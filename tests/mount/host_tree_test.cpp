// The whole host tree is many file systems: other disks mounted below the
// root, memory file systems, overlays, pseudo file systems whose sizes say
// nothing, and disks that fail. The tests make their own, in images.
#include "support/harness.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/mount.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

class HostTree : public mount_test {
protected:
    // Each line the program is run with: its defaults, and its recommended
    // lines.
    std::vector<std::vector<std::string>> lines() const
    {
        std::vector<std::vector<std::string>> all = {{}, config.recommended};
        if (!config.faster.empty())
            all.push_back(config.faster);
        return all;
    }
    // Whether a line shows the host's inode numbers (libfuse 2 numbers
    // files itself unless told not to).
    static bool host_numbers(const std::vector<std::string> &line)
    {
        return config.fuse_version == 3 || std::any_of(line.begin(), line.end(), [](const std::string &option) {
                   return option.find("use_ino") != std::string::npos;
               });
    }
    // A file system of type at data/name, kept for the test.
    void make_file_system(const std::string &type, const std::string &name, int mib)
    {
        std::string why = mount_image(type, root + "/" + name + ".img", d(name), mib);
        if (why.empty())
            mounts_.push_back(d(name));
        else if (type == "ext4")
            FAIL() << why;
        else
            std::fprintf(stderr, "without %s: %s\n", type.c_str(), why.c_str());
    }
};

ino_t inode_of(const std::string &path)
{
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Two file systems with the same layout, so the same inode numbers, and a
// memory file system: through the mirror their files stay distinct, hard
// links stay one file, files on the root's file system keep the host's
// numbers, numbers stay across a remount, and a tar round trip through the
// mirror gives back every file as it was.
TEST_F(HostTree, FilesOnManyFileSystemsKeepTheirIdentity)
{
    std::vector<std::string> systems;
    for (const auto &[type, name, mib] : {std::tuple{"ext4", "e1", 16}, {"ext4", "e2", 16}, {"xfs", "x", 300},
                                          {"btrfs", "b", 120}}) {
        make_file_system(type, name, mib);
        if (std::find(mounts_.begin(), mounts_.end(), d(name)) != mounts_.end())
            systems.push_back(name);
    }
    ASSERT_EQ(mkdir(d("t").c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", d("t").c_str(), "tmpfs", 0, "size=8m"), 0);
    mounts_.push_back(d("t"));
    systems.push_back("t");
    for (const std::string &fs : systems) {
        ASSERT_EQ(mkdir(d(fs + "/d").c_str(), 0755), 0);
        write_file(d(fs + "/d/f"), "content of " + fs);
        ASSERT_EQ(link(d(fs + "/d/f").c_str(), d(fs + "/d/g").c_str()), 0);
    }
    ASSERT_EQ(inode_of(d("e1/d/f")), inode_of(d("e2/d/f"))) << "the images do not coincide";

    std::map<std::string, ino_t> first_run;
    for (const auto &line : lines()) {
        SCOPED_TRACE(line.empty() ? "defaults" : line.back());
        server &s = serve(line);
        std::map<ino_t, std::string> seen;
        for (const std::string &fs : systems) {
            ino_t f = inode_of(m(d(fs + "/d/f"))), g = inode_of(m(d(fs + "/d/g")));
            if (host_numbers(line)) {
                EXPECT_EQ(f, g) << fs << ": a hard link is one file";
            }
            EXPECT_TRUE(seen.emplace(f, fs).second) << fs << " shares its number with " << seen[f];
            if (host_numbers(line) && first_run.count(fs)) {
                EXPECT_EQ(f, first_run[fs]) << fs << ": another number after a remount";
            }
            if (host_numbers(line))
                first_run[fs] = f;
        }
        if (host_numbers(line)) {
            EXPECT_EQ(inode_of(m("/etc/hostname")), inode_of("/etc/hostname")) << "the root's file system";
        }
        const std::string copy = root + "/copy";
        std::string parts;
        for (const std::string &fs : systems)
            parts += " " + fs;
        int status = -1;
        std::string out = run_command("rm -rf " + copy + " && mkdir " + copy + " && tar -C " + m(data) + " -cf - " +
                                          parts + " | tar -C " + copy + " -xf - 2>&1",
                                      &status);
        EXPECT_EQ(status, 0) << out;
        for (const std::string &fs : systems) {
            EXPECT_EQ(read_file(copy + "/" + fs + "/d/f"), "content of " + fs) << fs << " after a tar round trip";
            EXPECT_EQ(read_file(copy + "/" + fs + "/d/g"), "content of " + fs) << fs << " after a tar round trip";
            if (host_numbers(line)) {
                EXPECT_EQ(inode_of(copy + "/" + fs + "/d/f"), inode_of(copy + "/" + fs + "/d/g")) << fs << ": link lost";
            }
        }
        EXPECT_EQ(unmount_and_wait(s, mnt), 0);
    }
}

// A file whose data blocks fail their checksum reads as the host reads it,
// on every line: the first read gives what lies before the bad block, the
// next the error; never a shorter file that ends there. Files of pseudo file systems, whose size is 0,
// read to their real end.
TEST_F(HostTree, ReadErrorsAndPseudoFilesReadAsOnTheHost)
{
    const std::string image = root + "/bad.img";
    std::string why = mount_image("btrfs", image, d("b"), 120);
    if (why.empty()) {
        // Random bytes, so that the file's fifth block can be found in the
        // image by its content.
        std::string bytes(131072, '\0');
        std::mt19937 random(7);
        for (char &c : bytes)
            c = static_cast<char>(random());
        write_file(d("b/file"), bytes);
        ASSERT_EQ(umount(d("b").c_str()), 0);
        std::string disk = read_file(image);
        size_t at = disk.find(bytes.substr(16384, 64));
        ASSERT_NE(at, std::string::npos) << "the file's data is not in the image";
        int fd = open(image.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, std::string(16384, 'X').data(), 16384, static_cast<off_t>(at)), 16384);
        close(fd);
        ASSERT_EQ(mount_image("btrfs", image, d("b"), 120, false), "");
        mounts_.push_back(d("b"));
    } else {
        std::fprintf(stderr, "no read error to test: %s\n", why.c_str());
    }
    // The first read's count, then what the reads after it meet: the bytes
    // until an error, and that error (0 at the end).
    auto read_all = [](const std::string &path) {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return std::string("open: ") + strerrorname_np(errno);
        std::vector<char> block(131072);
        ssize_t first = read(fd, block.data(), block.size()), n = first;
        size_t after = 0;
        while (n > 0 && (n = read(fd, block.data(), block.size())) > 0)
            after += static_cast<size_t>(n);
        std::string error = n < 0 ? strerrorname_np(errno) : "the end";
        close(fd);
        return first < 0 ? "first read: " + error
                         : "first read " + std::to_string(first) + ", then " + std::to_string(after) + " and " + error;
    };
    std::string native;
    if (why.empty()) {
        native = read_all(d("b/file"));
        ASSERT_EQ(native.substr(native.size() - 3), "EIO") << "the host read its bad block: " << native;
    }
    for (const auto &line : lines()) {
        SCOPED_TRACE(line.empty() ? "defaults" : line.back());
        server &s = serve(line);
        if (why.empty()) {
            EXPECT_EQ(read_all(m(d("b/file"))), native);
        }
        EXPECT_EQ(read_file(m("/proc/version")), read_file("/proc/version"));
        EXPECT_EQ(read_file(m("/proc/self/mountinfo")).empty(), false);
        EXPECT_EQ(unmount_and_wait(s, mnt), 0);
    }
}

// A write that fills the disk part-way answers what the host took: on a full
// ext4 every line, like the host, acknowledges exactly the bytes the file
// holds (a writer that frees space and appends the rest stores none twice).
TEST_F(HostTree, FullDisksHoldWhatWritesAcknowledged)
{
    make_file_system("ext4", "full", 16);
    const std::string file = d("full/f");
    // A first write off the block size, then 1 MiB writes until one fails:
    // the error and the bytes acknowledged, and what the host file holds.
    auto fill = [&file](const std::string &path) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return std::tuple{std::string("open: ") + strerrorname_np(errno), off_t{0}, off_t{0}};
        std::string block(1 << 20, 'w');
        off_t acknowledged = 0;
        ssize_t n = write(fd, block.data(), 1000);
        while (n > 0) {
            acknowledged += n;
            n = write(fd, block.data(), block.size());
        }
        std::string error = n < 0 ? strerrorname_np(errno) : "none";
        close(fd);
        struct stat st{};
        stat(file.c_str(), &st);
        unlink(file.c_str());
        return std::tuple{error, acknowledged, st.st_size};
    };
    auto [native_error, native_acknowledged, native_held] = fill(file);
    ASSERT_EQ(native_error, "ENOSPC");
    ASSERT_EQ(native_acknowledged, native_held);
    for (const auto &line : lines()) {
        SCOPED_TRACE(line.empty() ? "defaults" : line.back());
        server &s = serve(line);
        auto [error, acknowledged, held] = fill(m(file));
        EXPECT_EQ(error, "ENOSPC");
        EXPECT_EQ(acknowledged, held) << "bytes acknowledged and bytes on the host";
        EXPECT_EQ(unmount_and_wait(s, mnt), 0);
    }
}

} // namespace
