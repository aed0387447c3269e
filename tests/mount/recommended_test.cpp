// Each program on its recommended command line: a faithful mirror while
// other processes change the host, and no more access for other local users
// than the host gives them.
#include "support/harness.h"

#include <cstdint>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <set>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

class Recommended : public mount_test {};

// Rewrites a host file in place, so that a same-size rewrite changes only
// the bytes and the time stamps.
void rewrite(const std::string &path, const std::string &content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(content.size())), 0);
    close(fd);
}

std::string read_from(int fd)
{
    std::string bytes(1 << 16, '\0');
    ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
}

TEST_F(Recommended, HostChangesShowAtOnce)
{
    const std::string host = d("file"), mirrored = m(d("file"));
    rewrite(host, std::string(8192, 'a'));
    serve(config.recommended);
    int reader = open(mirrored.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    for (int round = 0; round < 20; ++round) {
        char fill = static_cast<char>('b' + round);
        const std::pair<const char *, std::string> changes[] = {
            {"same-size rewrite", std::string(8192, fill)},
            {"growth", std::string(12000, fill)},
            {"truncation", std::string(100, fill)},
            {"growth back", std::string(8192, fill)},
        };
        for (const auto &[what, content] : changes) {
            // Each check reads, so the old bytes are cached when the host
            // changes them. The reader that stays open is asked first in
            // every other round, before an open could drop the cache.
            rewrite(host, content);
            bool kept_first = round % 2 == 0;
            std::string kept = kept_first ? read_from(reader) : "";
            EXPECT_TRUE(read_file(mirrored) == content) << what << " unseen by the next open, round " << round;
            if (!kept_first)
                kept = read_from(reader);
            EXPECT_TRUE(kept == content) << what << " unseen by the open reader, round " << round;
        }
    }
    close(reader);
}

TEST_F(Recommended, InodeNumbersAndLinksAsOnTheHost)
{
    ASSERT_TRUE(on_root_file_system(data)) << "the test's files are not on the root's file system";
    write_file(d("a"), "x");
    serve(config.recommended);
    struct stat st;
    ASSERT_EQ(stat(m(d("a")).c_str(), &st), 0);
    ASSERT_EQ(link(m(d("a")).c_str(), m(d("b")).c_str()), 0);
    ASSERT_EQ(stat(m(d("a")).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u) << "after ln through the mount";
    ASSERT_EQ(link(d("a").c_str(), d("c").c_str()), 0);
    ASSERT_EQ(stat(m(d("b")).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 3u) << "after ln on the host";

    DIR *dir = opendir(m(data).c_str());
    ASSERT_NE(dir, nullptr);
    int entries = 0;
    while (dirent *e = readdir(dir)) {
        struct stat host, mirrored;
        std::string name = e->d_name;
        ASSERT_EQ(lstat(d(name).c_str(), &host), 0) << name;
        ASSERT_EQ(lstat(m(d(name)).c_str(), &mirrored), 0) << name;
        EXPECT_EQ(e->d_ino, host.st_ino) << name << " in the listing";
        EXPECT_EQ(mirrored.st_ino, host.st_ino) << name << " by stat";
        ++entries;
    }
    closedir(dir);
    EXPECT_EQ(entries, 5);

}

// Two processes through the mount and two on the host update one counter
// under a lock each time: nothing may be lost.
TEST_F(Recommended, LockedCountersSharedWithTheHost)
{
    serve(config.recommended);
    ASSERT_EQ(record_lock_trouble(m(d("probe"))), "");
    for (bool record : {true, false}) {
        const std::string name = record ? "record" : "flock";
        write_file(d(name), std::string(8, '\0'));
        const std::string paths[] = {d(name), m(d(name))};
        std::vector<pid_t> workers;
        for (int w = 0; w < 4; ++w) {
            pid_t pid = fork();
            if (pid == 0) {
                for (int i = 0; i < 500; ++i) {
                    int fd = open(paths[w % 2].c_str(), O_RDWR);
                    uint64_t value = 0;
                    if (fd < 0 || lock_whole(fd, record, true) != 0 || pread(fd, &value, 8, 0) != 8)
                        _exit(1);
                    ++value;
                    if (pwrite(fd, &value, 8, 0) != 8)
                        _exit(1);
                    close(fd);
                }
                _exit(0);
            }
            workers.push_back(pid);
        }
        for (pid_t pid : workers)
            EXPECT_EQ(wait_adopted(pid, 120000), 0) << name;
        uint64_t value = 0;
        std::string bytes = read_file(d(name));
        ASSERT_EQ(bytes.size(), 8u);
        std::memcpy(&value, bytes.data(), 8);
        EXPECT_EQ(value, 2000u) << "updates under " << name << " were lost";
    }
}

// errno of what act does as user uid, in a process of its own with that
// group and the supplementary groups given, 0 when it succeeds. act makes
// system calls only: the test process has threads.
template <typename Act>
pid_t start_as_user(uid_t uid, Act act, const std::vector<gid_t> &groups = {}, mode_t mask = 0)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
            _exit(255);
        umask(mask);
        _exit(act() == -1 ? errno : 0);
    }
    return pid;
}

template <typename Act>
int as_user(uid_t uid, Act act, int timeout_ms = 15000)
{
    return wait_adopted(start_as_user(uid, act), timeout_ms);
}

// One action on path as user uid: open for (r)eading, (w)riting or
// (c)reating, (t)runcate, change (m)ode.
int as_user(uid_t uid, char action, const std::string &path)
{
    return as_user(uid, [&] {
        int flags = action == 'r' ? O_RDONLY : action == 'w' ? O_WRONLY : O_WRONLY | O_CREAT;
        return action == 't'   ? truncate(path.c_str(), 0)
               : action == 'm' ? chmod(path.c_str(), 0666)
                               : open(path.c_str(), flags, 0644);
    });
}

// For two seconds user 1234 opens the names in turn, reads each and
// appends a line, while another process races it; counts[0] counts its
// opens, counts[1] its reads of a file holding "TARGET". Its status.
int read_while_racing(const std::vector<std::string> &names, int *counts)
{
    counts[0] = counts[1] = 0;
    return as_user(1234, [&] {
        timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (size_t round = 0;; ++round) {
            int fd = open(names[round % names.size()].c_str(), O_RDWR | O_APPEND);
            if (fd >= 0) {
                char bytes[16] = {};
                ++counts[0];
                if (pread(fd, bytes, sizeof bytes - 1, 0) > 0 && std::strstr(bytes, "TARGET"))
                    ++counts[1];
                (void)!write(fd, "x\n", 2);
                close(fd);
            }
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start.tv_sec >= 2)
                return 0;
        }
    }, 30000);
}

// Creates path with mode, and writes a line into it unless told not to;
// -1 on failure.
int create_file(const std::string &path, mode_t mode, bool written = true)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, mode);
    return fd < 0 || (written && write(fd, "#!/bin/sh\n", 10) != 10) ? -1 : close(fd);
}

int append_line(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    return fd < 0 || write(fd, "x\n", 2) != 2 ? -1 : close(fd);
}

ino_t inode_of_path(const std::string &path)
{
    struct stat st{};
    lstat(path.c_str(), &st);
    return st.st_ino;
}

mode_t mode_of(const std::string &path)
{
    struct stat st{};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The served user's private file: other users get what the host gives
// them, which is nothing; its owner and root keep their access.
TEST_F(Recommended, OtherUsersGetOnlyWhatTheHostAllows)
{
    write_file(d("private"), "secret", 0600);
    ASSERT_EQ(chown(d("private").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
    serve(config.recommended, "65534");
    const std::string file = m(d("private")), created = m(d("made"));
    for (char action : {'r', 'w', 't'})
        EXPECT_EQ(as_user(1234, action, file), EACCES) << action;
    EXPECT_EQ(as_user(1234, 'm', file), EPERM);
    EXPECT_EQ(as_user(1234, 'c', created), EACCES);
    for (char action : {'r', 'w'})
        EXPECT_EQ(as_user(65534, action, file), 0) << action;
    EXPECT_EQ(as_user(65534, 'c', created), 0);
    EXPECT_EQ(read_file(file), "secret") << "root reads through the mount";
    // What the kernel decides without asking the program: a watch on a
    // file, and a FIFO's open, which joins the FIFO the mount's own users
    // share (messages between them, never the host's).
    ASSERT_EQ(mkfifo(d("pipe").c_str(), 0600), 0);
    ASSERT_EQ(chown(d("pipe").c_str(), 65534, 65534), 0);
    EXPECT_EQ(as_user(1234, [&] {
                  int watcher = inotify_init1(IN_CLOEXEC);
                  return watcher < 0 ? -1 : inotify_add_watch(watcher, file.c_str(), IN_ALL_EVENTS);
              }),
              EACCES) << "a watch on a private file";
    const std::string pipe = m(d("pipe"));
    EXPECT_EQ(as_user(1234, [&] { return open(pipe.c_str(), O_RDONLY | O_NONBLOCK); }), EACCES) << "a private FIFO";
    // The kernel keeps a file's pages by its name: another user who puts a
    // file of its own at that name on the host, with the size and times of
    // the one that was there, reads its own through the mount.
    const std::string shared = d("shared"), swapped = d("shared/s"), through = m(swapped);
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    write_file(swapped, "secret of 65534", 0600);
    ASSERT_EQ(chown(swapped.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_file(through), "secret of 65534");
    struct stat was{};
    ASSERT_EQ(stat(swapped.c_str(), &was), 0);
    EXPECT_EQ(as_user(1234, [&] {
                  const timespec times[2] = {was.st_atim, was.st_mtim};
                  int fd;
                  if (unlink(swapped.c_str()) != 0 ||
                      (fd = open(swapped.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644)) < 0 ||
                      write(fd, "mine, user 1234", 15) != 15 || futimens(fd, times) != 0 || close(fd) != 0)
                      return -1;
                  char bytes[32] = {};
                  fd = open(through.c_str(), O_RDONLY);
                  if (fd < 0 || read(fd, bytes, sizeof bytes) != 15)
                      return -1;
                  if (std::memcmp(bytes, "mine, user 1234", 15) != 0) {
                      errno = EBADMSG;
                      return -1;
                  }
                  return 0;
              }),
              0) << "another user read the pages of the file that was at the name";
}

// What /proc and /sys show and take by the identity and privileges of
// whoever opens, reads or writes them, not by mode bits: a process's memory
// map only to whoever may trace it (the serving process's to nobody else),
// the kernel's addresses only to an opener that may read the system log.
// Where the server keeps root's capabilities they are kept from other
// users altogether, for the kernel would decide by root's.
TEST_F(Recommended, ProcShowsOtherUsersNoMoreThanTheHost)
{
    // A FUSE file system mounted for root alone, which the kernel keeps
    // from everybody else whatever its modes say (this program, as it
    // comes), the same on a block device of its own (fuseblk, as an NTFS or
    // exFAT volume's server mounts), and a process's directory under a name
    // of its own.
    ASSERT_EQ(chmod(data.c_str(), 0755), 0);
    for (const char *dir : {"/inner", "/process", "/volume"})
        ASSERT_EQ(mkdir(d(dir).c_str(), 0755), 0);
    server &inner = start({"-u", "0", "-g", "0", "-f", d("inner")});
    ASSERT_TRUE(inner.wait_mounted(d("inner"))) << inner.stderr_text();
    ASSERT_EQ(as_user(1234, 'r', d("inner/etc/hostname")), EACCES);
    int held = -1;
    std::string why, device = attach_loop(root + "/volume.img", 8, held, why);
    ASSERT_FALSE(device.empty()) << why;
    server &volume = start({"-u", "0", "-g", "0", "-f", "-o", "blkdev,fsname=" + device + ",umask=0000", d("volume")});
    ASSERT_TRUE(volume.wait_mounted(d("volume"))) << volume.stderr_text();
    close(held);
    write_file(d("secret"), "secret", 0600);
    const std::string secret = d("volume") + d("secret");
    ASSERT_EQ(as_user(1234, 'r', secret), EACCES);
    for (const std::string user : {"65534", "0"}) {
        SCOPED_TRACE("served as " + user);
        server &s = serve(config.recommended, user);
        ASSERT_EQ(mount(("/proc/" + std::to_string(s.pid())).c_str(), d("process").c_str(), nullptr, MS_BIND, nullptr), 0);
        EXPECT_EQ(as_user(1234, 'r', m(d("process/maps"))), EACCES);
        EXPECT_EQ(umount(d("process").c_str()), 0);
        EXPECT_EQ(as_user(1234, 'r', m(d("inner/etc/hostname"))), EACCES);
        for (char action : {'r', 'w'})
            EXPECT_EQ(as_user(1234, action, m(secret)), EACCES) << action;
        EXPECT_EQ(as_user(1234, 'r', m("/proc/version")), user == "0" ? EACCES : 0);
        EXPECT_EQ(read_file(m("/proc/version")), read_file("/proc/version")) << "root is kept from nothing";
        EXPECT_EQ(unmount_and_wait(s, mnt), 0);
    }
    EXPECT_EQ(unmount_and_wait(inner, d("inner")), 0);
    EXPECT_EQ(unmount_and_wait(volume, d("volume")), 0);
    EXPECT_EQ(read_file(d("secret")), "secret");
}

// Where the kernel and the library offer it, the kernel reads and writes
// open files itself: a mapping through the mount then holds the host file's
// own pages, so a host write shows in it at once. The broker that
// registers them runs as the served user with no capability but the one to
// register. A file is registered with the access its first opener asked
// for, so a file the served user may only read passes through too, and a
// read through the mount is a read on the host: a watcher sees no write, an
// overlay copies nothing up, and a read lease stays unbroken and stalls
// nobody.
TEST_F(Recommended, OpenFilesPassThroughWhereOffered)
{
    if (!passthrough_expected())
        GTEST_SKIP() << "this program or kernel cannot pass open files through";
    ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
    write_file(d("mine"), std::string(4096, 'a'));
    ASSERT_EQ(chown(d("mine").c_str(), 65534, 65534), 0);
    write_file(d("theirs"), std::string(4096, 'b'));
    write_file(d("leased"), "leased");
    ASSERT_EQ(chown(d("leased").c_str(), 1234, 1234), 0);
    ASSERT_EQ(chmod(d("leased").c_str(), 0666), 0);
    for (const char *dir : {"/lower", "/upper", "/work", "/overlay"})
        ASSERT_EQ(mkdir(d(dir).c_str(), 0755), 0);
    write_file(d("lower/file"), "lower");
    ASSERT_EQ(chmod(d("lower/file").c_str(), 0666), 0);
    ASSERT_EQ(mount("overlay", d("overlay").c_str(), "overlay", 0,
                    ("lowerdir=" + d("lower") + ",upperdir=" + d("upper") + ",workdir=" + d("work")).c_str()),
              0);
    mounts_.push_back(d("overlay"));
    server &s = serve(config.recommended, "65534");

    pid_t broker = wait_for_descendant(s.pid(), "brix-backing");
    ASSERT_NE(broker, 0) << "no broker";
    // It names itself before it takes the served user's identity.
    EXPECT_TRUE(wait_until([&] { return proc_status_field(broker, "Uid") == "65534\t65534\t65534\t65534"; }))
        << proc_status_field(broker, "Uid");

    // Two opens of one file, the first read-only: one backing file for both.
    for (const auto &[name, access] : {std::pair{"mine", O_RDWR}, {"theirs", O_RDONLY}}) {
        int reader = open(m(d(name)).c_str(), O_RDONLY);
        int fd = open(m(d(name)).c_str(), access);
        ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
        auto *page = static_cast<char *>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
        ASSERT_NE(page, MAP_FAILED) << name;
        char first = page[0];
        EXPECT_EQ(first, access == O_RDWR ? 'a' : 'b') << name;
        int host = open(d(name).c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(host, "HOST", 4, 0), 4);
        close(host);
        EXPECT_EQ(std::string(page, 4), "HOST") << name << ": not passed through";
        munmap(page, 4096);
        close(fd);
        close(reader);
    }

    // Files the served user may write, read through the mount. The server
    // closes its own descriptors of a file as the releases of its opens
    // arrive, after the closes have returned: the watch is to see the
    // read's closes, all of them, and nothing of the opens above.
    auto server_holds_mine = [&] {
        for (const auto &[fd, target] : descriptors_of(s.pid()))
            if (target == d("mine"))
                return true;
        return false;
    };
    EXPECT_TRUE(wait_until([&] { return !server_holds_mine(); }));
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, d("mine").c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE), 0);
    EXPECT_EQ(read_file(m(d("mine"))).substr(0, 4), "HOST");
    EXPECT_TRUE(wait_until([&] { return !server_holds_mine(); }));
    alignas(inotify_event) char events[4096];
    ssize_t n = read(watch, events, sizeof events);
    int writes = 0, reads = 0;
    for (ssize_t at = 0; at < n;) {
        const auto *e = reinterpret_cast<const inotify_event *>(events + at);
        writes += (e->mask & IN_CLOSE_WRITE) != 0;
        reads += (e->mask & IN_CLOSE_NOWRITE) != 0;
        at += static_cast<ssize_t>(sizeof *e + e->len);
    }
    close(watch);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(writes, 0) << "a read through the mount showed the host a write";
    EXPECT_EQ(read_file(m(d("overlay/file"))), "lower");
    EXPECT_EQ(run_command("ls -A " + d("upper")), "") << "a read through the mount copied the file up";

    // User 1234 holds a read lease on its own file, ignoring the signal that
    // would ask it to let go, and reads the file through the mount.
    EXPECT_EQ(as_user(1234, [&] {
        signal(SIGIO, SIG_IGN);
        int own = open(d("leased").c_str(), O_RDONLY);
        if (own < 0 || fcntl(own, F_SETLEASE, F_RDLCK) != 0)
            return -1;
        int fd = open(m(d("leased")).c_str(), O_RDONLY);
        char bytes[6];
        return fd >= 0 && read(fd, bytes, 6) == 6 ? close(fd) : -1;
    }, 10000), 0) << "the lease was broken, or the open waited for it";
    EXPECT_EQ(unmount_and_wait(s, mnt), 0);
}

// The lock manager's helper is started through a shell as the served user,
// who may trace it, so whatever it inherits that user holds: it must get
// nothing of the mount (its device, splice pipes, the lock file, the pinned
// root, files open for other users). A stand-in first on the program's
// PATH writes down what it got and starts the real one.
TEST_F(Recommended, LockHelperInheritsNothingOfTheMount)
{
    std::string helper = run_command("command -v ulockmgr_server");
    helper = helper.substr(0, helper.find('\n'));
    ASSERT_FALSE(helper.empty()) << "no lock helper on PATH";
    const std::string bin = root + "/bin", seen = root + "/inherited";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    write_file(bin + "/ulockmgr_server", "#!/bin/sh\nls -l /proc/$$/fd/ >" + seen + "\nexec " + helper + " \"$@\"\n",
               0755);
    write_file(seen, "");
    write_file(d("other"), std::string(65536, 'x'));
    ASSERT_EQ(chown(seen.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(d("other").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
    std::vector<std::string> args = {"-u", "65534", "-g", "65534", "-f", mnt};
    args.insert(args.end(), config.recommended.begin(), config.recommended.end());
    server &s = start(args, {.path_prefix = bin});
    ASSERT_TRUE(s.wait_mounted(mnt)) << s.stderr_text();
    // Another user's file open, and a read first, so that libfuse 2's splice
    // pipes exist when the helper starts.
    int other = open(m(d("other")).c_str(), O_RDWR);
    ASSERT_GE(other, 0) << strerror(errno);
    EXPECT_EQ(read_file(m(d("other"))).size(), 65536u);
    ASSERT_EQ(record_lock_trouble(m(d("probe"))), "");
    std::string fds = read_file(seen);
    EXPECT_NE(fds.find("socket:"), std::string::npos) << "the helper's own socket:\n" << fds;
    for (const std::string &kept : {std::string("/dev/fuse"), std::string("pipe:"), std::string(".brix-"),
                                    std::string(" -> /\n"), d("other")})
        EXPECT_EQ(fds.find(kept), std::string::npos) << kept << " reached the lock helper:\n" << fds;
    close(other);
    EXPECT_EQ(unmount_and_wait(s, mnt), 0);
}

// A file removed while it is open is kept by the library under a hidden name
// in its directory, which anybody can find. Another user who does finds
// nothing there, as on the host where the name is gone (whatever the
// file's own name gave it, refusals by access control lists included), on
// lines with and without the kernel's checks, and cannot take the file from
// its opener.
TEST_F(Recommended, HiddenNamesLeadWhereTheNamesLed)
{
    if (std::system("command -v setfacl >/dev/null") != 0)
        GTEST_SKIP() << "setfacl is missing";
    ASSERT_EQ(chmod(data.c_str(), 0755), 0);
    const std::string shared = d("shared");
    // One call as user 1234 on path; its errno, 0 for success.
    auto act = [](char action, const std::string &path) {
        return as_user(1234, [&] {
            struct stat st;
            switch (action) {
            case 's': return lstat(path.c_str(), &st);
            case 'r': return open(path.c_str(), O_RDONLY);
            case 'w': return open(path.c_str(), O_WRONLY);
            case 't': return truncate(path.c_str(), 0);
            case 'm': return chmod(path.c_str(), 0666);
            case 'x': return setxattr(path.c_str(), "user.a", "1", 1, 0);
            case 'g': return static_cast<int>(getxattr(path.c_str(), "user.b", nullptr, 0));
            case 'u': return unlink(path.c_str());
            }
            return -1;
        });
    };
    const std::string actions = "srwtmxgu";
    struct line_case {
        std::vector<std::string> options;
        const char *served;
        std::vector<std::string> names;
    };
    for (const line_case &c : {line_case{config.recommended, "65534", {"listed", "readable"}},
                               line_case{{"-o", "allow_other", "--allow-delete"}, "0", {"listed", "private"}}})
        for (const std::string &name : c.names) {
            SCOPED_TRACE(std::string(c.served) + " " + name);
            ASSERT_EQ(system(("rm -rf " + shared + " && mkdir -m 1777 " + shared + " && cd " + shared +
                              " && echo secret > listed && chmod 644 listed && setfacl -m u:1234:--- listed"
                              " && echo secret > private && chmod 600 private"
                              " && echo secret > readable && chmod 644 readable"
                              " && chown 1235:1235 listed private readable")
                                 .c_str()),
                      0);
            for (const char *file : {"/listed", "/private", "/readable"})
                ASSERT_EQ(setxattr((shared + file).c_str(), "user.b", "1", 1, 0), 0);
            server &s = serve(c.options, c.served);
            const std::string original = m(shared + "/" + name);
            // Its owner opens it and removes its name.
            int ready[2], done[2];
            ASSERT_EQ(pipe(ready), 0);
            ASSERT_EQ(pipe(done), 0);
            pid_t opener = start_as_user(1235, [&] {
                int fd = open(original.c_str(), O_RDONLY);
                char byte = fd >= 0 && unlink(original.c_str()) == 0 ? 'y' : 'n';
                if (write(ready[1], &byte, 1) != 1 || read(done[0], &byte, 1) != 1)
                    return -1;
                char bytes[8] = {};
                return pread(fd, bytes, 6, 0) == 6 && std::string(bytes) == "secret" ? close(fd) : -1;
            });
            char byte = 0;
            ASSERT_EQ(read(ready[0], &byte, 1), 1);
            ASSERT_EQ(byte, 'y');
            std::string hidden;
            for (unsigned node = 1; node < 1024 && hidden.empty(); ++node)
                for (unsigned counter = 0; counter < 8 && hidden.empty(); ++counter) {
                    char candidate[40];
                    std::snprintf(candidate, sizeof candidate, "/.fuse_hidden%08x%08x", node, counter);
                    struct stat st;
                    if (lstat(m(shared + candidate).c_str(), &st) == 0)
                        hidden = m(shared + candidate);
                }
            ASSERT_FALSE(hidden.empty()) << "no hidden name found";
            // (Where the kernel keeps looked-up names for a while, as
            // libfuse 2 does by default, the search above left the name's
            // attributes for anyone's lstat to take from that cache.)
            bool cached = !fuse3() && c.options != config.recommended;
            for (char action : actions) {
                if (action == 's' && cached)
                    continue;
                EXPECT_EQ(act(action, hidden), ENOENT) << action << " through the hidden name";
            }
            ASSERT_EQ(write(done[1], "x", 1), 1);
            EXPECT_EQ(wait_adopted(opener), 0) << "the opener lost its file";
            for (int fd : {ready[0], ready[1], done[0], done[1]})
                close(fd);
            EXPECT_EQ(unmount_and_wait(s, mnt), 0);
        }
}

// User 1234 swaps its own directory with a symbolic link to the served
// user's private directory while it opens, reads and appends to its own
// file through the mount: the kernel checks the caller on its own file,
// the program must not then act on the served user's.
TEST_F(Recommended, SymbolicLinkRacesReachNothing)
{
    const std::string att = d("att"), target = d("private");
    ASSERT_EQ(chmod(data.c_str(), 0755), 0);
    // Opens and reads of the target, counted by the racing child.
    auto *counts = static_cast<int *>(
        mmap(nullptr, 2 * sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(counts, MAP_FAILED);
    for (const std::string served : {"0", "65534"}) {
        ASSERT_EQ(system(("rm -rf " + att + " " + target).c_str()), 0);
        ASSERT_EQ(mkdir(att.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((att + "/d").c_str(), 0755), 0);
        write_file(att + "/d/secret", "mine\n");
        ASSERT_EQ(chmod((att + "/d/secret").c_str(), 0666), 0);
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
        write_file(target + "/secret", "TARGET\n", 0600);
        ASSERT_EQ(symlink(target.c_str(), (att + "/link").c_str()), 0);
        ASSERT_EQ(system(("chown -hR 1234:1234 " + att + " && chown -R " + served + ":" + served + " " + target)
                             .c_str()),
                  0);
        server &s = serve(config.recommended, served);

        const std::string dir = att + "/d", link = att + "/link", secret = m(dir + "/secret");
        pid_t swapper = start_as_user(1234, [&] {
            for (;;)
                renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
            return 0;
        });
        EXPECT_EQ(read_while_racing({secret}, counts), 0);
        kill(swapper, SIGKILL);
        waitpid(swapper, nullptr, 0);
        EXPECT_GT(counts[0], 0) << "the caller never opened its own file, served as " << served;
        EXPECT_EQ(counts[1], 0) << "reads of the served user's file, served as " << served;
        EXPECT_TRUE(read_file(target + "/secret") == "TARGET\n") << "written into, served as " << served;
        EXPECT_EQ(unmount_and_wait(s, mnt), 0);
    }
    munmap(counts, 2 * sizeof(int));
}

// Another user's ordinary work in a directory of its own, one of the served
// user's it may search, one it may not, and a sticky one: through the mount
// each call gives what the same call by the same user gives on the host.
// Served as root, so that the caller's own rights decide, on the
// recommended line and with allow_other alone, where the program's checks
// are the only ones.
TEST_F(Recommended, OtherUsersWorkAsOnTheHost)
{
    ASSERT_EQ(chmod(data.c_str(), 0755), 0);
    const std::string host = d("host"), mirror = d("mirror");
    auto make_tree = [](const std::string &top) {
        return system(("rm -rf " + top + " && mkdir -p " + top + " && cd " + top +
                       " && mkdir own open closed sticky && chmod 755 own open && chmod 700 closed && chmod 1777 sticky"
                       " && for d in own open closed sticky; do echo x > $d/f; chmod 644 $d/f; done"
                       " && echo y > sticky/g && chmod 666 sticky/g && cp own/f own/s && cp own/f own/t"
                       " && chown 1234:1234 own own/f sticky/f && chown 1234:50 own/s own/t && chmod 755 own/s"
                       " && chmod 2644 own/t && echo z > sticky/h && mkdir sticky/e sticky/k && touch sticky/k/x"
                       " && chown 1234:1234 sticky/h sticky/e sticky/k sticky/k/x"
                       " && chown 65534:65534 open open/f closed closed/f sticky sticky/g")
                          .c_str());
    };
    // One call as user 1234 on a tree; its errno, 0 for success.
    auto act = [](char action, const std::string &dir) {
        return as_user(1234, [&] {
            const std::string f = dir + "/f";
            const struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}}, set[2] = {{1, 0}, {2, 0}},
                                  one_now[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
            switch (action) {
            case 'r': return open(f.c_str(), O_RDONLY);
            case 'w': return open(f.c_str(), O_WRONLY | O_TRUNC);
            case 'c': return open((dir + "/n").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
            case 'u': return unlink(f.c_str());
            case 'U': return unlink((dir + "/g").c_str());
            case 'n': return rename(f.c_str(), (dir + "/f2").c_str());
            case 'm': return chmod(f.c_str(), 0600);
            case 'o': return chown(f.c_str(), static_cast<uid_t>(-1), 1234);
            case 'O': return chown(f.c_str(), 1234, static_cast<gid_t>(-1));
            case 't': return utimensat(AT_FDCWD, f.c_str(), now, 0);
            case 'T': return utimensat(AT_FDCWD, f.c_str(), set, 0);
            case 'a': return utimensat(AT_FDCWD, (dir + "/g").c_str(), one_now, 0);
            case 'k': return truncate((dir + "/g").c_str(), 0);
            case 'N': return rename(f.c_str(), (dir + "/h").c_str());
            case 'D': return rmdir((dir + "/e").c_str());
            case 'E': return rename((dir + "/e").c_str(), (dir + "/k").c_str());
            case 'g': return chmod((dir + "/s").c_str(), 02755);
            case 'h': return chown((dir + "/t").c_str(), static_cast<uid_t>(-1), 1234);
            case 'x': return setxattr(f.c_str(), "user.a", "1", 1, 0);
            case 'L': {
                // The names shown (trusted ones only to the privileged), and
                // the size asked for first to match.
                char names[256];
                ssize_t length = listxattr(f.c_str(), names, sizeof names);
                if (length < 0 || listxattr(f.c_str(), nullptr, 0) != length)
                    return -1;
                for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
                    if (std::strncmp(names + at, "trusted.", 8) == 0) {
                        errno = EEXIST;
                        return -1;
                    }
                return 0;
            }
            case 'l': {
                DIR *listing = opendir(dir.c_str());
                return listing ? closedir(listing) : -1;
            }
            }
            return -1;
        });
    };
    for (const auto &line : {config.recommended, std::vector<std::string>{"-o", "allow_other"}}) {
        std::vector<std::string> extra = line;
        extra.push_back("--allow-delete");
        server &s = serve(extra);
        for (const char *dir : {"own", "open", "closed", "sticky"})
            for (char action : std::string("rwcuUnNDEmoOtTakghxLl")) {
                ASSERT_EQ(make_tree(host), 0);
                ASSERT_EQ(make_tree(mirror), 0);
                for (const std::string &top : {host, mirror})
                    ASSERT_EQ(setxattr((top + "/" + dir + "/f").c_str(), "trusted.t", "1", 1, 0), 0);
                EXPECT_EQ(act(action, m(mirror + "/" + dir)), act(action, host + "/" + dir))
                    << action << " in " << dir << ", " << line.back();
                // And what it leaves: a set-group-ID bit the host drops
                // without a word, say.
                for (const char *name : {"f", "g", "s", "t", "h", "e"})
                    EXPECT_EQ(mode_of(mirror + "/" + dir + "/" + name), mode_of(host + "/" + dir + "/" + name))
                        << action << " in " << dir << " on " << name << ", " << line.back();
            }
        EXPECT_EQ(unmount_and_wait(s, mnt), 0);
    }
}

// In a sticky directory another user's file stays its own while user 1234
// races it for the name. 1235 makes the name afresh and, a moment later,
// checks that its file still has a name; meanwhile 1234 renames files
// of its own onto the name through the mount, or makes the name its own
// on the host and removes it through the mount while another of its
// processes takes its own file away on the host. On the host, which
// decides and acts in one step, no file of 1235's ever goes. On
// allow_other alone, where the program's check is the only one (the
// kernel's own, on the recommended line, narrows the window).
TEST_F(Recommended, StickyNamesKeepTheirOwnersFilesUnderRaces)
{
    ASSERT_EQ(chmod(data.c_str(), 0755), 0);
    const std::string T = d("sticky/T"), A = d("sticky/A"), mT = m(T), mA = m(A);
    ASSERT_EQ(mkdir(d("sticky").c_str(), 0755), 0);
    ASSERT_EQ(chmod(d("sticky").c_str(), 01777), 0);
    server &s = serve({"-o", "allow_other", "--allow-delete"});
    auto *taken = static_cast<long *>(mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(taken, MAP_FAILED);
    // Whether two seconds have gone since start.
    auto over = [](const timespec &start) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec - start.tv_sec >= 2;
    };
    for (bool removing : {false, true}) {
        *taken = 0;
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        pid_t owner = start_as_user(1235, [&] {
            while (!over(start)) {
                int fd = open(T.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
                if (fd < 0)
                    continue;
                struct stat mine, now;
                usleep(200);
                // Gone is a file whose last name went (one moved aside for
                // the program's look, for an instant, is not).
                if (fstat(fd, &mine) != 0 || mine.st_nlink == 0)
                    ++*taken;
                else if (lstat(T.c_str(), &now) == 0 && now.st_ino == mine.st_ino)
                    unlink(T.c_str());
                close(fd);
            }
            return 0;
        });
        pid_t racer = start_as_user(1234, [&] {
            while (!over(start)) {
                int fd = open((removing ? T : A).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
                if (fd >= 0)
                    close(fd);
                struct stat st;
                if (removing)
                    unlink(mT.c_str());
                else if (rename(mA.c_str(), mT.c_str()) == 0 && lstat(T.c_str(), &st) == 0 && st.st_uid == 1234)
                    unlink(T.c_str());
            }
            return 0;
        });
        pid_t clearer = start_as_user(1234, [&] {
            struct stat st;
            while (removing && !over(start))
                if (lstat(T.c_str(), &st) == 0 && st.st_uid == 1234)
                    unlink(T.c_str());
            return 0;
        });
        for (pid_t pid : {owner, racer, clearer})
            EXPECT_EQ(wait_adopted(pid, 60000), 0);
        EXPECT_EQ(*taken, 0) << (removing ? "removed" : "replaced") << " under its owner";
        unlink(T.c_str());
        unlink(A.c_str());
    }
    munmap(taken, sizeof(long));
    EXPECT_EQ(unmount_and_wait(s, mnt), 0);
}

// Where another user's walk through directories is remembered, a directory
// closed on the host is closed to that user at once; also after the
// program's queue of host changes overflowed and new directories took the
// inode numbers of removed ones. Served as root on allow_other alone, where
// the program's check is the only one.
TEST_F(Recommended, ClosedDirectoriesCloseAtOnce)
{
    ASSERT_EQ(chmod(data.c_str(), 0755), 0);
    auto *readable = static_cast<int *>(mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(readable, MAP_FAILED);
    constexpr int count = 300;
    // In a directory of their own, whose changes are those of its entries
    // too; the directories first, so that new ones take the numbers of old
    // ones.
    auto make = [&](char prefix) {
        const std::string each = "for i in $(seq " + std::to_string(count) + "); do ";
        return system(("cd " + data + " && mkdir -m 755 c && cd c && " + each + "mkdir -m 755 " + prefix + "$i; done && " +
                       each + "echo secret > " + prefix + "$i/f; done")
                          .c_str());
    };
    auto read_all = [&](const std::vector<std::string> &dirs) {
        *readable = 0;
        EXPECT_EQ(as_user(1234, [&] {
            for (const std::string &dir : dirs) {
                int fd = open(m(d(dir + "/f")).c_str(), O_RDONLY);
                if (fd >= 0 && close(fd) == 0)
                    ++*readable;
            }
            return 0;
        }), 0);
        return *readable;
    };
    auto names = [&](char prefix) {
        std::vector<std::string> all;
        for (int i = 1; i <= count; ++i)
            all.push_back("c/" + (prefix + std::to_string(i)));
        return all;
    };
    serve({"-o", "allow_other"});
    ASSERT_EQ(make('d'), 0);
    EXPECT_EQ(read_all(names('d')), count);
    std::set<ino_t> old_numbers = {inode_of_path(d("c"))};
    for (const std::string &dir : names('d'))
        old_numbers.insert(inode_of_path(d(dir)));
    // More changes than the queue holds (changes to one directory in a row
    // count once), then the directories go and new ones come, some with
    // the numbers of the old.
    for (int i = 0; i < 20000; ++i)
        ASSERT_EQ(chmod(d(i % 2 ? "c/d1" : "c/d2").c_str(), 0755), 0);
    ASSERT_EQ(system(("rm -rf " + data + "/c").c_str()), 0);
    ASSERT_EQ(make('e'), 0);
    EXPECT_EQ(read_all(names('e')), count);
    std::vector<std::string> reused;
    for (const std::string &dir : names('e'))
        if (old_numbers.count(inode_of_path(d(dir))))
            reused.push_back(dir);
    for (const std::string &dir : reused)
        ASSERT_EQ(chmod(d(dir).c_str(), 0700), 0);
    EXPECT_EQ(read_all(reused), 0) << "of " << reused.size() << " directories with old numbers, closed on the host"
                                    << (old_numbers.count(inode_of_path(d("c"))) ? ", in one too" : "");
    ASSERT_EQ(system(("chmod 700 " + data + "/c/e*").c_str()), 0);
    EXPECT_EQ(read_all(names('e')), 0) << "directories closed on the host stayed open";
    munmap(readable, sizeof(int));
}

// Access control lists, on the host and through the mount, for user 1234
// (with supplementary group 2345): named entries that grant and that
// refuse what the mode alone would give, a named group, a mask, and a
// private directory opened to that user. norra-brix-fuse with --posix-acl
// gives what the host gives; without it, and norra-brix-fuse2 (whose
// kernel side checks mode bits only), may refuse a grant but never grant a
// refusal. Then, through
// norra-brix-fuse, creations under a default list and under the caller's
// umask, and the lists themselves set and read through the mount.
TEST_F(Recommended, AccessListsAsOnTheHost)
{
    if (std::system("command -v setfacl >/dev/null") != 0)
        GTEST_SKIP() << "setfacl is missing";
    ASSERT_EQ(chmod(data.c_str(), 0755), 0);
    const std::string host = d("host"), mirror = d("mirror");
    auto make_tree = [](const std::string &top, const std::string &owner) {
        return system(("rm -rf " + top + " && mkdir -p " + top + " && cd " + top +
                       " && echo x > granted && chmod 600 granted && setfacl -m u:1234:r-- granted"
                       " && echo x > refused && chmod 644 refused && setfacl -m u:1234:--- refused"
                       " && echo x > grouped && chmod 640 grouped && setfacl -m g:2345:rw- grouped"
                       " && echo x > masked && chmod 600 masked && setfacl -m u:1234:rw-,m::r-- masked"
                       " && mkdir private && chmod 700 private && setfacl -m u:1234:r-x private"
                       " && echo x > private/f && chmod 644 private/f && chown -R " + owner + ":" + owner + " .")
                          .c_str());
    };
    auto act = [](char action, const std::string &path) {
        return wait_adopted(start_as_user(1234, [&] {
            if (action == 'l') {
                DIR *listing = opendir(path.c_str());
                return listing ? closedir(listing) : -1;
            }
            return open(path.c_str(), action == 'r' ? O_RDONLY : O_WRONLY);
        }, {2345}));
    };
    const std::pair<const char *, const char *> checks[] = {
        {"granted", "rw"}, {"refused", "rw"}, {"grouped", "rw"}, {"masked", "rw"}, {"private", "l"}, {"private/f", "r"}};
    // With the kernel's own check added and --posix-acl the kernel is asked
    // to check by the lists (norra-brix-fuse2 cannot ask); without, the
    // program's check is the only one.
    std::vector<std::string> line = config.recommended;
    line.insert(line.end(), {"-o", "default_permissions", "--posix-acl"});
    for (bool asked : {false, true})
        for (const std::string served : {"0", "65534"}) {
            server &s = serve(asked ? line : config.recommended, served);
            ASSERT_EQ(make_tree(host, served), 0);
            ASSERT_EQ(make_tree(mirror, served), 0);
            for (const auto &[name, actions] : checks)
                for (char action : std::string(actions)) {
                    int on_host = act(action, host + "/" + name), through = act(action, m(mirror + "/" + name));
                    if ((fuse3() && asked) || on_host != 0)
                        EXPECT_EQ(through, on_host) << action << " " << name << ", served as " << served;
                    else
                        EXPECT_TRUE(through == 0 || through == EACCES) << action << " " << name;
                }
            EXPECT_EQ(unmount_and_wait(s, mnt), 0);
        }
    if (!fuse3())
        return;
    // Served as root, the caller's own rights and umask decide.
    server &s = serve(line);
    auto describe = [](const std::string &path) {
        return run_command("stat -c %A " + path + " && getfacl -cp " + path + " 2>&1");
    };
    for (mode_t mask : {mode_t{022}, mode_t{077}})
        for (const std::string &top : {host, mirror}) {
            const std::string at = top == mirror ? m(top) : top;
            ASSERT_EQ(system(("rm -rf " + top + " && mkdir -p " + top + "/inherit " + top + "/plain && chmod 777 " + top +
                              "/inherit " + top + "/plain && setfacl -d -m u:1234:rwx,g::r-x " + top + "/inherit")
                                 .c_str()),
                      0);
            for (const std::string dir : {"/inherit", "/plain"})
                EXPECT_EQ(wait_adopted(start_as_user(1234, [&] {
                    int fd = open((at + dir + "/file").c_str(), O_CREAT | O_WRONLY, 0666);
                    return fd < 0 ? -1 : mkdir((at + dir + "/dir").c_str(), 0777) == 0 ? close(fd) : -1;
                }, {}, mask)), 0);
        }
    for (const std::string name : {"inherit/file", "inherit/dir", "plain/file", "plain/dir"})
        EXPECT_EQ(describe(mirror + "/" + name), describe(host + "/" + name)) << name;
    const std::string listed = mirror + "/plain/file";
    EXPECT_EQ(system(("setfacl -m u:2345:rw-,g:3456:r-- " + m(listed)).c_str()), 0);
    EXPECT_EQ(describe(m(listed)), describe(listed));
    EXPECT_NE(describe(listed).find("user:2345:rw-"), std::string::npos);
    EXPECT_EQ(unmount_and_wait(s, mnt), 0);
}

// User 1234 exchanges, inside a directory of its own, its own file with a
// private file of the served user, and its own directory with a private
// directory of the served user, while it reads and appends to its own names
// through the mount: the program must check the caller on what it really
// reaches, so the served user's content is never read nor written.
TEST_F(Recommended, NameSwapsInOwnDirectoriesReachNothing)
{
    const std::string att = d("att");
    ASSERT_EQ(chmod(data.c_str(), 0755), 0);
    auto *counts = static_cast<int *>(
        mmap(nullptr, 2 * sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(counts, MAP_FAILED);
    for (const std::string served : {"0", "65534"}) {
        ASSERT_EQ(system(("rm -rf " + att).c_str()), 0);
        ASSERT_EQ(mkdir(att.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((att + "/dmine").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((att + "/dtheirs").c_str(), 0700), 0);
        // Writable by the served user too, whose rights every host call has.
        write_file(att + "/mine", "mine\n");
        write_file(att + "/dmine/f", "mine\n");
        ASSERT_EQ(chmod((att + "/mine").c_str(), 0666), 0);
        ASSERT_EQ(chmod((att + "/dmine/f").c_str(), 0666), 0);
        write_file(att + "/theirs", "TARGET\n", 0600);
        write_file(att + "/dtheirs/f", "TARGET\n", 0644);
        ASSERT_EQ(system(("chown -R 1234:1234 " + att + " && chown -R " + served + ":" + served + " " + att +
                          "/theirs " + att + "/dtheirs").c_str()),
                  0);
        server &s = serve(config.recommended, served);
        pid_t swapper = start_as_user(1234, [&] {
            for (;;) {
                renameat2(AT_FDCWD, (att + "/mine").c_str(), AT_FDCWD, (att + "/theirs").c_str(), RENAME_EXCHANGE);
                renameat2(AT_FDCWD, (att + "/dmine").c_str(), AT_FDCWD, (att + "/dtheirs").c_str(), RENAME_EXCHANGE);
            }
            return 0;
        });
        EXPECT_EQ(read_while_racing({m(att + "/mine"), m(att + "/dmine/f")}, counts), 0);
        kill(swapper, SIGKILL);
        waitpid(swapper, nullptr, 0);
        EXPECT_GT(counts[0], 0) << "the caller never opened its own names, served as " << served;
        EXPECT_EQ(counts[1], 0) << "reads of the served user's files, served as " << served;
        for (const std::string name : {"/mine", "/theirs", "/dmine/f", "/dtheirs/f"}) {
            std::string content = read_file(att + name);
            EXPECT_TRUE(content.rfind("TARGET\n", 0) != 0 || content == "TARGET\n")
                << "written into the served user's file, served as " << served;
        }
        EXPECT_EQ(unmount_and_wait(s, mnt), 0);
    }
    munmap(counts, 2 * sizeof(int));
}

// Set-id bits through the mount, served as root, on each line that lets
// other users in: a write by another user clears them as the host would,
// and a file another user creates carries none.
TEST_F(Recommended, SetIdBitsAsTheHostKeepsThem)
{
    ASSERT_EQ(chmod(data.c_str(), 0777), 0);
    std::vector<std::vector<std::string>> lines = {{"-o", "allow_other"}, config.recommended};
    if (!config.faster.empty())
        lines.push_back(config.faster);
    for (const auto &line : lines) {
        const std::string name = line.back();
        ASSERT_EQ(system(("rm -rf " + data + "/*").c_str()), 0);
        for (const auto &[file, mode] : {std::pair{"suid", 04777}, {"sgid", 02777}, {"kept", 06777},
                                         {"copied", 04777}, {"allocated", 06777}, {"unexecuted", 02666},
                                         {"truncated", 02666}, {"emptied", 06777}}) {
            write_file(d(file), "", 0);
            ASSERT_EQ(chmod(d(file).c_str(), static_cast<mode_t>(mode)), 0);
        }
        write_file(d("source"), "#!/bin/sh\n");
        server &s = serve(line);
        EXPECT_EQ(as_user(65534, [&] { return append_line(m(d("suid"))); }), 0);
        EXPECT_EQ(as_user(65534, [&] { return append_line(m(d("sgid"))); }), 0);
        // Without group execution, the bit goes for a writer not of the
        // file's group.
        EXPECT_EQ(as_user(65534, [&] { return append_line(m(d("unexecuted"))); }), 0);
        // The other two ways to change a file's content.
        EXPECT_EQ(as_user(65534, [&] {
            int in = open(m(d("source")).c_str(), O_RDONLY), out = open(m(d("copied")).c_str(), O_WRONLY);
            return in < 0 || out < 0 || copy_file_range(in, nullptr, out, nullptr, 10, 0) != 10 ? -1 : close(out);
        }), 0);
        EXPECT_EQ(as_user(65534, [&] {
            int out = open(m(d("allocated")).c_str(), O_WRONLY);
            return out < 0 || fallocate(out, 0, 0, 4096) != 0 ? -1 : close(out);
        }), 0);
        // And truncations, by path or by an open that truncates.
        EXPECT_EQ(as_user(65534, [&] { return truncate(m(d("truncated")).c_str(), 0); }), 0);
        EXPECT_EQ(as_user(65534, [&] {
            int out = open(m(d("emptied")).c_str(), O_WRONLY | O_TRUNC);
            return out < 0 ? -1 : close(out);
        }), 0);
        EXPECT_EQ(mode_of(d("truncated")), 0666u) << name;
        EXPECT_EQ(mode_of(d("emptied")), 0777u) << name;
        EXPECT_EQ(mode_of(d("copied")), 0777u) << name;
        EXPECT_EQ(mode_of(d("allocated")), 0777u) << name;
        EXPECT_EQ(append_line(m(d("kept"))), 0);
        EXPECT_EQ(mode_of(d("suid")), 0777u) << name;
        EXPECT_EQ(mode_of(d("sgid")), 0777u) << name;
        EXPECT_EQ(mode_of(d("unexecuted")), 0666u) << name;
        EXPECT_EQ(mode_of(d("kept")), 06777u) << "root's own write, " << name;

        EXPECT_EQ(as_user(1234, [&] { return create_file(m(d("evil")), 04755); }), 0);
        EXPECT_EQ(as_user(1234, [&] { return create_file(m(d("evil2")), 06777, false); }), 0);
        EXPECT_EQ(as_user(1234, [&] { return mknod(m(d("node")).c_str(), S_IFREG | 06755, 0); }), 0);
        EXPECT_EQ(create_file(m(d("root")), 06755), 0);
        EXPECT_EQ(mode_of(d("evil")), 0755u) << name;
        EXPECT_EQ(mode_of(d("evil2")), 0777u) << name;
        EXPECT_EQ(mode_of(d("node")), 0755u) << name;
        EXPECT_EQ(mode_of(d("root")), 06755u) << name;
        EXPECT_EQ(unmount_and_wait(s, mnt), 0);
    }
    // The served user's own new files keep what it asked for (until it
    // writes them, as on the host).
    server &s = serve(config.recommended, "65534");
    EXPECT_EQ(as_user(65534, [&] { return create_file(m(d("own")), 04755, false); }), 0);
    EXPECT_EQ(as_user(1234, [&] { return create_file(m(d("other")), 04755, false); }), 0);
    EXPECT_EQ(mode_of(d("own")), 04755u);
    EXPECT_EQ(mode_of(d("other")), 0755u);
    EXPECT_EQ(unmount_and_wait(s, mnt), 0);
}

} // namespace
