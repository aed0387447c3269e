// Faults: signals and kills under load, host changes under open handles,
// a serving process out of descriptors, hostile names and path lengths.
#include "support/harness.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <new>
#include <set>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr size_t block = 65536;
// How often openers of a name swapped with a FIFO meet the FIFO before they
// are stopped.
constexpr int fifo_meetings = 400;

std::string block_pattern(int writer, size_t index)
{
    std::string bytes(block, '\0');
    for (size_t i = 0; i < block; ++i)
        bytes[i] = static_cast<char>((static_cast<size_t>(writer) * 31 + index * 7 + i / 13) & 0xff);
    return bytes;
}

class Faults : public mount_test {
protected:
    struct writer {
        pid_t pid;
        int report;
    };

    // Writers append blocks to their own files until a write fails or comes
    // back short, then report the bytes acknowledged and the error (0 for a
    // short write). Writes that the kernel passes through to the host need
    // no server and outlive it, so a writer also stops at 128 MiB.
    std::vector<writer> start_writers(int count)
    {
        std::vector<writer> writers;
        for (int id = 0; id < count; ++id) {
            int report[2];
            if (pipe(report) != 0)
                break;
            pid_t pid = fork();
            if (pid == 0) {
                close(report[0]);
                int fd = open(m(d("w" + std::to_string(id))).c_str(), O_CREAT | O_WRONLY, 0644);
                size_t done = 0;
                ssize_t n = -1;
                while (fd >= 0 && done < (size_t{128} << 20)) {
                    std::string bytes = block_pattern(id, done / block);
                    n = pwrite(fd, bytes.data(), block, static_cast<off_t>(done));
                    if (n > 0)
                        done += static_cast<size_t>(n);
                    if (n != static_cast<ssize_t>(block))
                        break;
                }
                std::string text = std::to_string(done) + " " + std::to_string(n < 0 ? errno : 0);
                (void)!write(report[1], text.data(), text.size());
                _exit(0);
            }
            close(report[1]);
            writers.push_back({pid, report[0]});
        }
        return writers;
    }

    // Until every writer has blocks on the host, so that what comes next
    // meets writes on their way.
    void wait_for_writes(int count)
    {
        EXPECT_TRUE(wait_until([&] {
            for (int id = 0; id < count; ++id) {
                struct stat st;
                if (stat(d("w" + std::to_string(id)).c_str(), &st) != 0 || st.st_size < off_t{4 * block})
                    return false;
            }
            return true;
        })) << "the writers did not get going";
    }

    // Every acknowledged block is on the host; returns the errors seen.
    std::set<int> check_writers(const std::vector<writer> &writers)
    {
        std::set<int> errors;
        for (size_t id = 0; id < writers.size(); ++id) {
            char text[64] = {};
            EXPECT_GT(read(writers[id].report, text, sizeof text - 1), 0);
            close(writers[id].report);
            waitpid(writers[id].pid, nullptr, 0);
            size_t done = 0;
            int error = 0;
            std::sscanf(text, "%zu %d", &done, &error);
            errors.insert(error);
            std::string host = read_file(d("w" + std::to_string(id)));
            EXPECT_GE(host.size(), done) << "writer " << id;
            done = std::min(done, host.size());
            for (size_t at = 0; at < done; at += block) {
                size_t length = std::min(block, done - at);
                if (host.compare(at, length, block_pattern(static_cast<int>(id), at / block), 0, length) != 0) {
                    ADD_FAILURE() << "writer " << id << " block " << at / block << " differs on the host";
                    break;
                }
            }
        }
        return errors;
    }
};

TEST_F(Faults, SignalsDuringLoadTearDown)
{
    for (int signal : {SIGTERM, SIGINT}) {
        clear_log();
        server &s = serve();
        auto writers = start_writers(4);
        wait_for_writes(4);
        kill(s.pid(), signal);
        if (!fuse3()) {
            ASSERT_TRUE(wait_for_log("norra-brix-fuse is going to exit."));
            release_lock_file(mnt);
        }
        // The FUSE 3 library reports the signal as the loop's result.
        EXPECT_EQ(s.wait_exit(), fuse3() ? 1 : 0) << signal;
        EXPECT_EQ(s.stderr_text(), "");
        // Its own records arrive in the order it sent them.
        auto messages = log_messages_of(s.pid());
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "norra-brix-fuse is going to exit.");
        EXPECT_FALSE(is_fuse_mount(mnt)) << "torn down";
        check_writers(writers);
        std::system(("rm -f " + data + "/w*").c_str());
    }
}

TEST_F(Faults, KilledServerLosesNothingAcknowledged)
{
    server &s = serve();
    auto writers = start_writers(4);
    wait_for_writes(4);
    kill(s.pid(), SIGKILL);
    EXPECT_EQ(s.wait_exit(), 128 + SIGKILL);
    // Applications see the connection gone (requests in flight are
    // aborted; a reply the process was killed in the middle of writing
    // ends its request with EIO) or a write cut short, never wrong data.
    for (int error : check_writers(writers))
        EXPECT_TRUE(error == 0 || error == ENOTCONN || error == ECONNABORTED || error == ENOENT || error == EIO)
            << strerror(error);
    // The mount went with the process, and so did the lock (with the
    // guard, as it ends after taking the mount away): a new instance serves.
    EXPECT_TRUE(wait_until([&] { return !is_fuse_mount(mnt); })) << "a dead mount stayed";
    EXPECT_TRUE(wait_until([&] { return lock_file_free(mnt); })) << "the lock stayed";
    struct stat st;
    clear_log();
    server &next = serve();
    EXPECT_EQ(stat(m(d("w0")).c_str(), &st), 0);
    EXPECT_EQ(unmount_and_wait(next, mnt), 0);
}

TEST_F(Faults, HostChangesUnderOpenHandles)
{
    write_file(d("file"), "0123456789");
    serve();
    int fd = open(m(d("file")).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(rename(d("file").c_str(), d("moved").c_str()), 0);
    char buffer[16] = {};
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 10);
    EXPECT_EQ(pwrite(fd, "AB", 2, 0), 2);
    EXPECT_EQ(read_file(d("moved")), "AB23456789");
    struct stat st;
    EXPECT_EQ(stat(m(d("file")).c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);

    ASSERT_EQ(unlink(d("moved").c_str()), 0);
    EXPECT_EQ(pwrite(fd, "CD", 2, 10), 2);
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 12);
    EXPECT_EQ(std::string(buffer, 12), "AB23456789CD");
    EXPECT_EQ(close(fd), 0);

    // A directory removed on the host while listed through the mount.
    ASSERT_EQ(mkdir(d("dir").c_str(), 0755), 0);
    write_file(d("dir/a"), "a");
    DIR *dir = opendir(m(d("dir")).c_str());
    ASSERT_NE(dir, nullptr);
    std::system(("rm -rf " + d("dir")).c_str());
    int entries = 0;
    while (readdir(dir))
        ++entries;
    closedir(dir);
    EXPECT_LE(entries, 3);
}

TEST_F(Faults, DescriptorLimitIsReportedAndRecovered)
{
    for (int i = 0; i < 100; ++i)
        write_file(d("f" + std::to_string(i)), "x");
    constexpr int limit = 64;
    server &s = start({"-u", "0", "-g", "0", "-f", "-o", "allow_other", mnt}, {.descriptor_limit = limit});
    ASSERT_TRUE(s.wait_mounted(mnt)) << s.stderr_text();
    // The server's descriptors below its limit: one for each host file a
    // client holds open, pipes that come and go with its worker threads (the
    // library may keep a pair for each), and the rest its own.
    struct held {
        int files = 0, pipes = 0, own = 0;
        int all() const { return files + pipes + own; }
    };
    auto held_now = [&] {
        held h;
        for (const auto &[fd, target] : descriptors_of(s.pid()))
            if (fd < limit)
                ++(target.rfind(data + "/", 0) == 0 ? h.files : target.rfind("pipe:", 0) == 0 ? h.pipes : h.own);
        return h;
    };
    // Counted once it answers a request: the mount shows before the server
    // has opened all it keeps (the guard's pipe, the broker's socket).
    struct stat served;
    ASSERT_EQ(stat(m(data).c_str(), &served), 0);
    const held at_start = held_now();
    // User 1234 opens every file it can through the mount and keeps them,
    // removing each name meanwhile (the file is then kept under a hidden
    // name by a descriptor of its own until its last close), until told to
    // let go.
    ASSERT_EQ(chown(data.c_str(), 1234, 1234), 0);
    int report[2], go[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t hoarder = fork();
    if (hoarder == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(1234) != 0 || setuid(1234) != 0)
            _exit(255);
        int result[3] = {0, 0, 0};  // opened, kept after removal, the error
        for (; result[0] < 100; ++result[0]) {
            const std::string name = m(d("f" + std::to_string(result[0])));
            if (open(name.c_str(), O_RDONLY) < 0) {
                result[2] = errno;
                break;
            }
            if (unlink(name.c_str()) != 0) {
                result[2] = errno;
                ++result[0];
                break;
            }
            ++result[1];
        }
        char byte;
        (void)!write(report[1], result, sizeof result);
        (void)!read(go[0], &byte, 1);
        _exit(0);
    }
    int result[3] = {0, 0, 0};
    ASSERT_EQ(read(report[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
    const int hoarded = result[0] + result[1];
    // Refused at its share of the server's descriptors, as the host refuses
    // a process at its limit: one descriptor for each open file and each
    // file kept after its name went, its own as they were when it started;
    // the rest stay for everybody else.
    EXPECT_EQ(result[2], EMFILE) << strerror(result[2]);
    const held at_share = held_now();
    EXPECT_EQ(at_share.files, hoarded) << "not one descriptor for each open or kept file";
    EXPECT_LE(at_share.own, at_start.own) << "descriptors taken besides the open files";
    EXPECT_LT(hoarded, limit * 3 / 4) << "one user took nearly every descriptor";
    const std::string other = m(d("f99"));
    pid_t another = fork();
    if (another == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(1235) != 0 || setuid(1235) != 0)
            _exit(255);
        char byte;
        int fd = open(other.c_str(), O_RDONLY);
        _exit(fd >= 0 && read(fd, &byte, 1) == 1 ? 0 : 1);
    }
    EXPECT_EQ(wait_adopted(another), 0) << "another user could not open and read meanwhile";
    EXPECT_EQ(read_file(m(d("f98"))), "x") << "the served user could not open and read meanwhile";

    // With no descriptor number left to the server at all (its limit
    // lowered to the first one free), a close through the mount still
    // succeeds, though its flush cannot duplicate the descriptor.
    int fd = open(m(d("f97")).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    auto in_use = descriptors_of(s.pid());
    rlimit full = {0, limit}, before;
    while (in_use.count(static_cast<int>(full.rlim_cur)))
        ++full.rlim_cur;
    ASSERT_EQ(prlimit(s.pid(), RLIMIT_NOFILE, &full, &before), 0);
    EXPECT_EQ(close(fd), 0) << "a close failed for want of a descriptor: " << strerror(errno);
    ASSERT_EQ(prlimit(s.pid(), RLIMIT_NOFILE, &before, nullptr), 0);

    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(wait_adopted(hoarder), 0);
    // Once its files are released, all of it is to be had again.
    EXPECT_TRUE(wait_until([&] { return held_now().files == 0; })) << "descriptors kept after their release";
    fd = open(m(d("f99")).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << strerror(errno);
    char byte;
    EXPECT_EQ(read(fd, &byte, 1), 1);
    close(fd);
    for (int p : {report[0], report[1], go[0], go[1]})
        close(p);
    EXPECT_EQ(unmount_and_wait(s, mnt), 0);

    // Started with the soft limit a service usually gets and a higher hard
    // one, the program serves a client that keeps 5,000 files open, and
    // another client meanwhile.
    for (int i = 0; i < 5000; ++i)
        write_file(d("g" + std::to_string(i)), "x");
    server &busy = start({"-u", "0", "-g", "0", "-f", mnt},
                         {.descriptor_limit = 8192, .descriptor_soft_limit = 1024});
    ASSERT_TRUE(busy.wait_mounted(mnt)) << busy.stderr_text();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t client = fork();
    if (client == 0) {
        rlimit many = {8192, 8192};
        int opened = 0;
        if (setrlimit(RLIMIT_NOFILE, &many) == 0)
            for (; opened < 5000 && open(m(d("g" + std::to_string(opened))).c_str(), O_RDONLY) >= 0; ++opened) {
            }
        (void)!write(ready[1], &opened, sizeof opened);
        pause();
        _exit(0);
    }
    int opened = 0;
    ASSERT_EQ(read(ready[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
    EXPECT_EQ(opened, 5000) << "files the client kept open";
    EXPECT_EQ(stat(m(data).c_str(), &served), 0) << "another client's stat meanwhile: " << strerror(errno);
    EXPECT_EQ(read_file(m(d("f1"))), "x") << "another client's read meanwhile";
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    // Its files are released in the background; the mount goes after.
    wait_until([&] { return waiting_requests(mnt) <= 0; }, 30000);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(unmount_and_wait(busy, mnt), 0) << busy.stderr_text();
}

// A name removed while its file is open is kept by the program until the
// file's last close, however its directory went meanwhile: moved on the
// host (the library then names the kept file by a path that no longer
// exists) or removed through the mount (it then cannot name it at all).
// Rounds of both leave the server's descriptors where they were.
TEST_F(Faults, KeptFilesGoWithTheirLastCloseWhereverTheirDirectoryWent)
{
    ASSERT_EQ(mkdir(d("a").c_str(), 0755), 0);
    write_file(d("a/f"), "x");
    server &s = serve();
    // What each descriptor leads to, but the pipes, which the library's
    // worker threads keep and which come and go with them.
    auto descriptors = [&s] {
        std::map<int, std::string> open;
        for (const auto &[fd, target] : descriptors_of(s.pid()))
            if (target.rfind("pipe:", 0) != 0)
                open.emplace(fd, target);
        return open;
    };
    // Taken once it answers a request: the mount shows before the server
    // has opened all it keeps (the guard's pipe, the broker's socket).
    struct stat served;
    ASSERT_EQ(stat(m(d("a/f")).c_str(), &served), 0);
    auto before = descriptors();
    for (int round = 0; round < 10000; ++round) {
        const std::string from = round % 2 ? "b" : "a", to = round % 2 ? "a" : "b";
        int fd = open(m(d(from + "/f")).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << round;
        ASSERT_EQ(unlink(m(d(from + "/f")).c_str()), 0) << round;
        if (round % 4 == 3) {
            ASSERT_EQ(rmdir(m(d(from)).c_str()), 0) << "reported done, kept on the host";
        }
        ASSERT_EQ(rename(d(from).c_str(), d(to).c_str()), 0) << round;
        ASSERT_EQ(close(fd), 0);
    }
    // The last releases go out after the last close has returned, and the
    // kernel counts each as waiting until the server has answered it; the
    // server is done with a file before it answers its release.
    allow_time(300);
    EXPECT_TRUE(wait_until([&] { return waiting_requests(mnt) == 0; }, 240000))
        << waiting_requests(mnt) << " requests unanswered";
    std::string left;
    for (const auto &[fd, target] : descriptors())
        if (auto was = before.find(fd); was == before.end() || was->second != target)
            left += " " + std::to_string(fd) + " (" + target + ")";
    EXPECT_EQ(left, "") << "descriptors left open";
    EXPECT_EQ(unmount_and_wait(s, mnt), 0);
}

// A user who keeps exchanging a file of its own with a FIFO makes others'
// opens of that name meet the FIFO after the kernel looked: no open waits
// on it in the server, so every opener can still be killed (the FUSE 2
// library does not pass interrupts on without -o intr) and nothing of the
// server stays held.
TEST_F(Faults, FifosSwappedInHoldNobody)
{
    ASSERT_EQ(chmod(data.c_str(), 0777), 0);
    serve({"-o", "allow_other"});
    const std::string file = d("name"), fifo = d("fifo");
    write_file(file, "x");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    pid_t swapper = fork();
    if (swapper == 0) {
        for (;;)
            renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
    }
    // The openers' meetings with the FIFO, counted where all can see them.
    auto *met = static_cast<std::atomic<int> *>(
        mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(met, MAP_FAILED);
    new (met) std::atomic<int>(0);
    std::vector<pid_t> openers;
    for (int i = 0; i < 8; ++i) {
        // Readers only, so that no writer lets an open of a FIFO go on; one
        // that waits for one is interrupted every 50 ms and tries again.
        pid_t pid = fork();
        if (pid == 0) {
            struct sigaction tick = {};
            tick.sa_handler = [](int) {};
            sigaction(SIGALRM, &tick, nullptr);
            itimerval every = {{0, 50000}, {0, 50000}};
            setitimer(ITIMER_REAL, &every, nullptr);
            for (;;) {
                int fd = open(m(file).c_str(), O_RDONLY);
                if (fd >= 0)
                    close(fd);
                else if (errno == EINTR)
                    ++*met;
            }
        }
        openers.push_back(pid);
    }
    // Until the openers have met the FIFO many times over.
    EXPECT_TRUE(wait_until([&] { return *met >= fifo_meetings; }, 60000)) << met->load() << " meetings with the FIFO";
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    for (pid_t pid : openers)
        kill(pid, SIGKILL);
    int stuck = 0;
    for (pid_t pid : openers)
        stuck += wait_adopted(pid, 10000) != 128 + SIGKILL;
    EXPECT_EQ(stuck, 0) << "openers that could not be killed";
    if (stuck) {
        abort_connection(mnt);
        return;
    }
    EXPECT_TRUE(wait_until([&] { return waiting_requests(mnt) == 0; })) << "requests held in the server";
    munmap(met, sizeof(std::atomic<int>));
    struct stat st;
    EXPECT_EQ(stat(m(d("name")).c_str(), &st), 0) << "the mount no longer serves";
}

// One user's processes waiting for locks through the mount, more than the
// server can have threads and lock helpers for under a task limit (a
// service manager's TasksMax): that user's waits take no more than its
// share, the rest are refused at once (ENOLCK, as the host refuses a lock
// it cannot hold), root and another user are served meanwhile, and once
// the locks are let go every waiter ends and the server's threads and
// helpers go back to what it keeps.
TEST_F(Faults, LockWaitsOfOneUserLeaveOthersServedUnderATaskCap)
{
    pids_cgroup cap(100);
    if (cap.path().empty())
        GTEST_SKIP() << cap.why();
    write_file(d("theirs"), "x");
    ASSERT_EQ(chown(d("theirs").c_str(), 1234, 1234), 0);
    write_file(d("other"), "other");
    std::vector<std::string> args = {"-u", "0", "-g", "0", "-f", mnt};
    args.insert(args.end(), config.recommended.begin(), config.recommended.end());
    server &s = start(args, {.cgroup = cap.path()});
    ASSERT_TRUE(s.wait_mounted(mnt)) << s.stderr_text();
    ASSERT_EQ(record_lock_trouble(m(d("probe"))), "");
    auto threads = [&s] { return std::atoi(proc_status_field(s.pid(), "Threads").c_str()); };
    const int threads_before = threads();
    // A process of user uid: its status is 0, or the errno of what failed.
    auto as_user = [](uid_t uid, auto act) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
                _exit(255);
            _exit(act() == 0 ? 0 : errno);
        }
        return pid;
    };
    // User 1234 holds both kinds of lock on its file on the host.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const std::string theirs = d("theirs");
    pid_t holder = as_user(1234, [&] {
        char byte = 'r';
        int fd = open(theirs.c_str(), O_RDWR);
        if (lock_whole(fd, false, false) != 0 || lock_whole(fd, true, false) != 0 || write(ready[1], &byte, 1) != 1)
            return -1;
        return read(go[0], &byte, 1) == 1 ? 0 : -1;
    });
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the holder could not lock";
    std::vector<pid_t> waiters;
    for (int i = 0; i < 120; ++i) {
        bool record = i % 2 == 0;
        const std::string file = m(theirs);
        waiters.push_back(as_user(1234, [file, record] {
            int fd = open(file.c_str(), O_RDWR);
            return fd < 0 ? -1 : lock_whole(fd, record, true);
        }));
    }
    std::map<pid_t, int> ended;
    auto reap = [&] {
        for (pid_t pid : waiters) {
            int status;
            if (!ended.count(pid) && waitpid(pid, &status, WNOHANG) == pid)
                ended[pid] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    };
    // Each waiter refused, or in its wait, a request the server holds.
    EXPECT_TRUE(wait_until([&] {
        reap();
        size_t in_wait = 0;
        for (size_t i = 0; i < waiters.size(); ++i)
            if (!ended.count(waiters[i]) && !in_system_call(waiters[i], i % 2 == 0 ? SYS_fcntl : SYS_flock))
                return false;
            else
                in_wait += !ended.count(waiters[i]);
        return waiting_requests(mnt) >= static_cast<int>(in_wait);
    }, 60000)) << "the waiters never all waited or ended";
    size_t refused = 0;
    for (const auto &[pid, status] : ended) {
        EXPECT_EQ(status, ENOLCK) << "a waiter ended before the lock was let go";
        ++refused;
    }
    EXPECT_GT(refused, 0u) << "every wait was taken";
    EXPECT_LT(refused, waiters.size()) << "no wait was taken";
    for (uid_t uid : {0u, 1235u}) {
        const std::string other = m(d("other"));
        pid_t pid = as_user(uid, [other] {
            struct stat st;
            char bytes[8];
            int fd = open(other.c_str(), O_RDONLY);
            return stat(other.c_str(), &st) == 0 && fd >= 0 && read(fd, bytes, sizeof bytes) == 5 ? 0 : -1;
        });
        EXPECT_EQ(wait_adopted(pid, 10000), 0) << "user " << uid << " was not served while locks were awaited";
    }
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(wait_adopted(holder), 0);
    bool all_ended = wait_until([&] {
        reap();
        return ended.size() == waiters.size();
    }, 30000);
    EXPECT_TRUE(all_ended) << ended.size() << " of " << waiters.size() << " waiters ended";
    for (pid_t pid : waiters)
        EXPECT_TRUE(!ended.count(pid) || ended[pid] == 0 || ended[pid] == ENOLCK) << ended[pid];
    for (pid_t pid : waiters)
        EXPECT_NE(proc_status_field(pid, "State").substr(0, 1), "D") << "a waiter that cannot end";
    // The lock manager itself stays; the pool keeps up to ten idle workers.
    EXPECT_TRUE(wait_until([&] {
        return descendants_named(getpid(), "ulockmgr_server").size() <= 1 && threads() <= threads_before + 10;
    }, 20000)) << descendants_named(getpid(), "ulockmgr_server").size() << " lock helpers, " << threads()
                << " threads, " << threads_before << " before";
    if (!all_ended)
        abort_connection(mnt);
    else
        EXPECT_EQ(unmount_and_wait(s, mnt), 0);
}

class HostileNames : public mount_test {};

TEST_F(HostileNames, OddBytesInNamesPassThrough)
{
    serve({"--allow-delete"});
    const std::vector<std::string> names = {
        "new\nline", "ctl\x01\x02\x1f\x7f", "bad\xff\xfe utf8", " lead", "-dash", "trail.", "tab\there",
        std::string(255, 'n'),
    };
    for (const auto &name : names) {
        std::string shown = name.substr(0, 20);
        int fd = open(m(d(name)).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0) << shown;
        EXPECT_EQ(write(fd, name.data(), name.size()), static_cast<ssize_t>(name.size()));
        close(fd);
        EXPECT_EQ(read_file(d(name)), name) << shown;
    }
    std::set<std::string> listed;
    DIR *dir = opendir(m(data).c_str());
    while (dirent *e = readdir(dir))
        listed.insert(e->d_name);
    closedir(dir);
    for (const auto &name : names) {
        EXPECT_TRUE(listed.count(name)) << name.substr(0, 20);
        std::string renamed = name.substr(0, 200) + "\n2";
        EXPECT_EQ(rename(m(d(name)).c_str(), m(d(renamed)).c_str()), 0) << name.substr(0, 20);
        EXPECT_EQ(read_file(d(renamed)), name);
    }
    std::string too_long(256, 'n');
    EXPECT_EQ(open(m(d(too_long)).c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(unlink(m(d("new\nline\n2")).c_str()), 0);
    EXPECT_NE(access(d("new\nline\n2").c_str(), F_OK), 0);
}

TEST_F(HostileNames, PathLengthLimits)
{
    // Host paths of exactly 4095 and 4096 bytes, reached step by step
    // through the mount; the host refuses the longer one.
    int host_dir = open(data.c_str(), O_DIRECTORY | O_RDONLY);
    ASSERT_GE(host_dir, 0);
    std::string host_path = data;
    std::vector<std::string> steps;
    while (host_path.size() + 201 < 4095 - 10) {
        std::string step(199, 'd');
        ASSERT_EQ(mkdirat(host_dir, step.c_str(), 0755), 0);
        int next = openat(host_dir, step.c_str(), O_DIRECTORY | O_RDONLY);
        close(host_dir);
        host_dir = next;
        host_path += "/" + step;
        steps.push_back(step);
    }
    std::string name4095(4095 - host_path.size() - 1, 'f');
    std::string name4096 = name4095 + "g";
    ASSERT_EQ(host_path.size() + 1 + name4095.size(), 4095u);
    for (const auto &name : {name4095, name4096}) {
        int fd = openat(host_dir, name.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    close(host_dir);

    serve();
    int dir = open(mnt.c_str(), O_DIRECTORY | O_RDONLY);
    for (const auto &part : {data.substr(1)}) {
        int next = openat(dir, part.c_str(), O_DIRECTORY | O_RDONLY);
        close(dir);
        dir = next;
    }
    for (const auto &step : steps) {
        int next = openat(dir, step.c_str(), O_DIRECTORY | O_RDONLY);
        close(dir);
        dir = next;
    }
    ASSERT_GE(dir, 0);
    struct stat st;
    EXPECT_EQ(fstatat(dir, name4095.c_str(), &st, 0), 0) << strerror(errno);
    EXPECT_EQ(fstatat(dir, name4096.c_str(), &st, 0), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(openat(dir, (name4095 + "x").c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(unlinkat(dir, name4095.c_str(), 0), 0) << "refused, reported as done";
    EXPECT_EQ(fstatat(dir, name4095.c_str(), &st, 0), 0);
    close(dir);
}

} // namespace
