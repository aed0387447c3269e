#include "ops/search_cache.h"

#include "ops/fd_path.h"

#include <cstdio>
#include <linux/magic.h>
#include <mutex>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace ops {

namespace {

// The queue of changes to watched directories; -1: nothing is kept.
int queue = -1;

constexpr uint32_t watched_changes = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
// Bounds: watches pin their directories in the kernel's memory and count
// against a per-user limit shared with every other program of that user.
constexpr size_t max_verdicts = 65536;
size_t max_watches = 4096;

struct dir_key {
    dev_t device;
    ino_t inode;
    bool operator==(const dir_key &) const = default;
};
struct dir_hash {
    size_t operator()(const dir_key &k) const { return std::hash<ino_t>()(k.inode) ^ (k.device << 1); }
};
struct verdict {
    dir_identity dir;
    uid_t uid;
    gid_t gid;
    bool operator==(const verdict &v) const
    {
        return dir.device == v.dir.device && dir.inode == v.dir.inode && dir.mount == v.dir.mount &&
               uid == v.uid && gid == v.gid;
    }
};
struct verdict_hash {
    size_t operator()(const verdict &v) const
    {
        return std::hash<ino_t>()(v.dir.inode) ^ (v.dir.mount << 7) ^ (static_cast<size_t>(v.uid) << 17) ^ v.gid;
    }
};

// Held around the tables only; the one host call under it is a read of
// changes already queued, which never waits.
std::mutex &lock = *new std::mutex;
uint64_t generation = 1;
std::unordered_set<verdict, verdict_hash> &verdicts = *new std::unordered_set<verdict, verdict_hash>;
std::unordered_map<dir_key, int, dir_hash> &watched = *new std::unordered_map<dir_key, int, dir_hash>;
std::unordered_map<int, dir_key> &watch_of = *new std::unordered_map<int, dir_key>;
// Whether each file system seen reports every change to its directories.
std::unordered_map<dev_t, bool> &reporting = *new std::unordered_map<dev_t, bool>;

bool changes_queued()
{
    int bytes = 0;
    return ioctl(queue, FIONREAD, &bytes) != 0 || bytes > 0;
}

// Takes every queued change and forgets every verdict. Call with lock.
void take_changes()
{
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    bool overflowed = false;
    while ((n = read(queue, buffer, sizeof buffer)) > 0)
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // The directory went (or its file system): so did its watch.
            if (event->mask & IN_IGNORED)
                if (auto w = watch_of.find(event->wd); w != watch_of.end()) {
                    watched.erase(w->second);
                    watch_of.erase(w);
                }
            overflowed |= (event->mask & IN_Q_OVERFLOW) != 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    // Changes were lost, among them perhaps the end of a watch whose
    // directory's inode number a new directory has taken since: no watch
    // is trusted any more.
    if (overflowed) {
        for (const auto &[wd, dir] : watch_of)
            inotify_rm_watch(queue, wd);
        watched.clear();
        watch_of.clear();
    }
    verdicts.clear();
    ++generation;
}

// Local disks and memory: every change to them is made by this kernel,
// which reports it. Not network or pseudo file systems (the permissions of
// /proc's directories change unreported).
bool reports_every_change(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case F2FS_SUPER_MAGIC:
        return true;
    }
    return false;
}

} // namespace

void start_search_cache()
{
    if (queue >= 0)
        return;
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
    if (changed) {
        take_changes();
        return false;
    }
    return verdicts.count({dir, caller.uid, caller.gid}) != 0;
}

search_walk begin_search_walk()
{
    if (queue < 0)
        return {};
    std::lock_guard<std::mutex> hold(lock);
    return {generation, true};
}

int watch_and_stat(search_walk &walk, int fd, struct stat &st)
{
    if (fstat(fd, &st) != 0)
        return -1;
    if (!walk.keepable)
        return 0;
    const dir_key key{st.st_dev, st.st_ino};
    int known_device;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (watched.count(key))
            return 0;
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
    {
        std::lock_guard<std::mutex> hold(lock);
        watched[key] = wd;
        watch_of[wd] = key;
    }
    // Read again: the check must not rest on what was read before changes
    // were seen.
    return fstat(fd, &st);
}

void keep_search_walk(const search_walk &walk, request_caller &caller, const dir_identity &dir)
{
    // What supplementary groups decided is not kept: they are read from the
    // calling process, and another process of the same user may differ.
    if (!walk.keepable || caller.group_count != request_caller::unfetched || changes_queued())
        return;
    std::lock_guard<std::mutex> hold(lock);
    if (generation != walk.generation)
        return;
    if (verdicts.size() >= max_verdicts)
        verdicts.clear();
    verdicts.insert({dir, caller.uid, caller.gid});
}

} // namespace ops
