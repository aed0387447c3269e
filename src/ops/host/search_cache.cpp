#include "ops/host/search_cache.h"

#include "ops/host/checked_walk.h"
#include "ops/host/dir_state.h"
#include "ops/host/fd_path.h"
#include "ops/host/search_verdicts.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace ops {

struct search_walk {
    bool keepable = false;
    bool from_known = false;
    dir_identity from{};
    uint64_t evictions = 0;
    // Each directory passed, and the newest change stamp before it was read.
    std::vector<dir_identity> passed;
    std::vector<uint64_t> seen;
    // What the walk's check of each read.
    std::vector<resting> read;
};

namespace {

// The queue of changes to watched directories; -1: nothing is kept.
int queue = -1;
// The host's root, from which a watched directory is found again.
int host_root = -1;

constexpr uint32_t watched_changes = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
// Watches pin their directories in the kernel's memory and count against a
// per-user limit shared with every other program of that user.
size_t max_watches = 4096;

struct watch {
    int wd;
    uint64_t stamp;  // when it was made or its directory last changed
    // What the verdicts through it rest on (once known), and where it is
    // (from the host's root, as the walk that made it went), so that a
    // change of its attributes is looked at: one that left all of these
    // alone (its times, say, which anybody who may write it sets) drops
    // nothing.
    bool known = false;
    resting rests_on;
    std::string path;
};

// Held around the tables, and around the look at a directory whose
// attributes changed (its path opened again, a stat, its list read: local
// disk and memory file systems only), so that no request meets a verdict
// the change undid; the other host calls under it (a read of changes
// already queued, the removal of a watch) never wait.
std::mutex &lock = *new std::mutex;
// Counts changes and new watches (written with lock); a walk compares
// what it read before each directory with what a watch holds.
std::atomic<uint64_t> stamps = 1;
// Counts the times watches were given up for room.
uint64_t evictions = 0;
auto &watched = *new std::unordered_map<dir_key, watch, dir_hash>;
auto &watch_of = *new std::unordered_map<int, dir_key>;
// Whether each file system seen reports every change to its directories.
auto &reporting = *new std::unordered_map<dev_t, bool>;

// Gives a watch up. With lock.
void forget_watch(std::unordered_map<dir_key, watch, dir_hash>::iterator w)
{
    verdicts::drop_directory(w->first.device, w->first.inode);
    watch_of.erase(w->second.wd);
    watched.erase(w);
}

// Whether the directory of watch w still has what its verdicts rest on:
// found again from the host's root, the same directory, with the same
// mode, owner, group and list. A change that lands after this look sends
// an event of its own. With lock.
bool still_rests(const dir_key &key, watch &w)
{
    int fd = open_no_links(host_root, w.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct stat st;
    dir_identity dir;
    resting now;
    bool same = stat_directory(fd, st, dir) == 0 && dir.device == key.device && dir.inode == key.inode &&
                read_resting(fd, st, now);
    close(fd);
    if (!same)
        return false;
    bool unchanged = w.known && now == w.rests_on;
    w.rests_on = now;
    w.known = true;
    return unchanged;
}

// Takes every queued change: a directory moved or removed, or whose
// mode, owner, group or list changed, loses its verdicts and those below
// them. With lock.
void take_changes()
{
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    bool overflowed = false;
    // The watches whose attributes changed, each looked at once.
    thread_local std::vector<int> touched;
    touched.clear();
    while ((n = read(queue, buffer, sizeof buffer)) > 0)
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            overflowed |= (event->mask & IN_Q_OVERFLOW) != 0;
            auto of = watch_of.find(event->wd);
            // A named event tells of an entry of the directory, which has
            // its own watch where a walk passed it.
            if (of == watch_of.end() || event->len > 0)
                continue;
            // A watch whose directory went before a new one took its inode
            // number is no longer the directory's watch.
            auto w = watched.find(of->second);
            bool current = w != watched.end() && w->second.wd == event->wd;
            if (current && !(event->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED))) {
                if (std::find(touched.begin(), touched.end(), event->wd) == touched.end())
                    touched.push_back(event->wd);
            } else if (current) {
                w->second.stamp = ++stamps;
                verdicts::drop_directory(w->first.device, w->first.inode);
            }
            // The directory went (or its file system): so did its watch.
            if (event->mask & IN_IGNORED) {
                if (current)
                    forget_watch(w);
                else
                    watch_of.erase(of);
            }
        }
    // Changes were lost, among them perhaps the end of a watch whose
    // directory's inode number a new directory has taken since: no watch
    // is trusted any more.
    if (overflowed) {
        for (const auto &[wd, dir] : watch_of)
            inotify_rm_watch(queue, wd);
        watched.clear();
        watch_of.clear();
        verdicts::drop_all();
        ++evictions;
        return;
    }
    for (int wd : touched) {
        auto of = watch_of.find(wd);
        auto w = of == watch_of.end() ? watched.end() : watched.find(of->second);
        if (w == watched.end() || w->second.wd != wd || still_rests(w->first, w->second))
            continue;
        w->second.stamp = ++stamps;
        verdicts::drop_directory(w->first.device, w->first.inode);
    }
}

// Takes changes as they come, in a thread of its own, so that the queue
// seldom overflows (which drops every verdict and watch) while nobody's
// requests read it. Requests still take what is queued before they are
// answered.
void *take_changes_as_they_come(void *)
{
    pollfd ready{queue, POLLIN, 0};
    for (;;) {
        if (poll(&ready, 1, -1) == -1 && errno != EINTR)
            return nullptr;
        std::lock_guard<std::mutex> hold(lock);
        take_changes();
    }
}

// Started with the first watch, by then in the serving process (after any
// fork to the background), with every signal left to the library's
// threads. Without it, changes are taken by requests alone.
void start_taking_changes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, take_changes_as_they_come, nullptr) == 0)
            pthread_detach(thread);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    });
}

bool changes_queued()
{
    int bytes = 0;
    return ioctl(queue, FIONREAD, &bytes) != 0 || bytes > 0;
}

// Makes room for a watch where the watches are all taken: the greediest
// user's verdicts go, and then every watch that holds no verdict. With lock.
void make_room_for_watch()
{
    verdicts::drop_greediest();
    for (auto w = watched.begin(); w != watched.end();) {
        auto next = std::next(w);
        if (!verdicts::any_of(w->first.device, w->first.inode)) {
            inotify_rm_watch(queue, w->second.wd);
            forget_watch(w);
        }
        w = next;
    }
    ++evictions;
}

} // namespace

void start_search_cache(int root)
{
    if (queue >= 0)
        return;
    host_root = root;
    queue = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // A small share of the limit, which other programs of the user need.
    if (FILE *limit = std::fopen("/proc/sys/fs/inotify/max_user_watches", "r")) {
        size_t total;
        if (std::fscanf(limit, "%zu", &total) == 1 && total / 8 < max_watches)
            max_watches = total / 8;
        std::fclose(limit);
    }
}

bool search_cache_on()
{
    return queue >= 0;
}

bool search_known(const request_caller &caller, const dir_identity &dir)
{
    if (queue < 0)
        return false;
    bool changed = changes_queued();
    std::lock_guard<std::mutex> hold(lock);
    if (changed)
        take_changes();
    return verdicts::known(dir, caller.uid, caller.gid);
}

search_walk &begin_search_walk(const dir_identity *from)
{
    // Reused by each walk of this thread: no allocation once it has grown.
    thread_local search_walk walk;
    walk.passed.clear();
    walk.seen.clear();
    walk.read.clear();
    walk.keepable = queue >= 0;
    walk.from_known = from != nullptr;
    walk.from = from ? *from : dir_identity{};
    if (walk.keepable) {
        std::lock_guard<std::mutex> hold(lock);
        walk.evictions = evictions;
    }
    return walk;
}

int watch_and_stat(search_walk &walk, int fd, struct stat &st, const char *path, size_t length)
{
    if (!walk.keepable)
        return fstat(fd, &st);
    uint64_t seen = stamps.load();
    dir_identity dir;
    if (stat_directory(fd, st, dir) != 0)
        return -1;
    const dir_key key{dir.device, dir.inode};
    resting read;
    if (!read_resting(fd, st, read)) {
        walk.keepable = false;
        return 0;
    }
    int known_device;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (auto w = watched.find(key); w != watched.end()) {
            // Found again by another way (a directory above was moved):
            // looked at by this one from now on.
            if (w->second.path.compare(0, std::string::npos, path, length) != 0)
                w->second.path.assign(path, length);
            walk.passed.push_back(dir);
            walk.seen.push_back(seen);
            walk.read.push_back(read);
            return 0;
        }
        if (watched.size() >= max_watches)
            make_room_for_watch();
        auto device = reporting.find(st.st_dev);
        known_device = device == reporting.end() ? -1 : device->second;
        if (watched.size() >= max_watches)
            known_device = 0;
    }
    if (known_device < 0) {
        bool reports = reports_every_change(fd);
        std::lock_guard<std::mutex> hold(lock);
        reporting[st.st_dev] = reports;
        known_device = reports;
    }
    int wd = known_device ? inotify_add_watch(queue, fd_path(fd).text, watched_changes) : -1;
    if (wd < 0) {
        walk.keepable = false;
        return 0;
    }
    start_taking_changes();
    {
        std::lock_guard<std::mutex> hold(lock);
        // A watch of this directory made meanwhile by another walk is the
        // same watch (the kernel gives one per directory and queue).
        auto [w, made] = watched.try_emplace(key, watch{wd, 0, false, {}, {}});
        if (made || w->second.wd != wd) {
            // Verdicts of a directory that went, whose inode number this
            // one has taken, are not this one's.
            verdicts::drop_directory(key.device, key.inode);
            w->second.wd = wd;
            w->second.stamp = ++stamps;
            w->second.known = false;
            w->second.path.assign(path, length);
            watch_of[wd] = key;
        }
        seen = stamps;
    }
    // Read again: the check must not rest on what was read before changes
    // were seen. What it read is what the watch's verdicts rest on, unless
    // a change seen meanwhile has looked already.
    if (stat_directory(fd, st, dir) != 0 || !read_resting(fd, st, read))
        return -1;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto w = watched.find(key);
        if (w != watched.end() && w->second.wd == wd && !w->second.known) {
            w->second.rests_on = read;
            w->second.known = true;
        }
    }
    walk.passed.push_back(dir);
    walk.seen.push_back(seen);
    walk.read.push_back(read);
    return 0;
}

bool last_passed(const search_walk &walk, dir_identity &dir)
{
    if (walk.passed.empty())
        return false;
    dir = walk.passed.back();
    return true;
}

void keep_search_walk(search_walk &walk, const request_caller &caller, const dir_identity &reached)
{
    // What supplementary groups decided is not kept: they are read from the
    // calling process, and another process of the same user may differ.
    if (!walk.keepable || walk.passed.empty() || caller.group_count != request_caller::unfetched)
        return;
    const dir_identity &last = walk.passed.back();
    if (last.device != reached.device || last.inode != reached.inode || last.mount != reached.mount)
        return;
    bool changed = changes_queued();
    std::lock_guard<std::mutex> hold(lock);
    if (changed)
        take_changes();
    if (evictions != walk.evictions)
        return;
    // Each directory as the walk read it: a change undone before it was
    // looked at leaves the watch as it was, but not a walk that read the
    // changed directory.
    for (size_t i = 0; i < walk.passed.size(); ++i) {
        auto w = watched.find({walk.passed[i].device, walk.passed[i].inode});
        if (w == watched.end() || w->second.stamp > walk.seen[i] || !w->second.known ||
            !(w->second.rests_on == walk.read[i]))
            return;
    }
    verdicts::keep_chain(walk.from_known ? &walk.from : nullptr, walk.passed, caller.uid, caller.gid);
}

} // namespace ops
