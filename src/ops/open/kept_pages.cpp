/*
 * Remembers, for each path, the host file seen at its last open (device, inode, size, modification
 * and change times), and allows the kernel's pages to stay only where keeping was switched on and
 * the next open finds exactly that file again; every open updates the record under seen_lock.
 */
#include "ops/open/kept_pages.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace ops {

namespace {

struct seen_file {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified, changed;
};

bool same(const seen_file &a, const seen_file &b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

// Bounded: where full it starts afresh, which costs each name one open
// without its pages.
constexpr size_t most_names = 65536;

bool keeping = false;
std::mutex &seen_lock = *new std::mutex;
std::unordered_map<std::string, seen_file> &seen = *new std::unordered_map<std::string, seen_file>;

} // namespace

void keep_pages_between_opens()
{
    keeping = true;
}

bool pages_may_stay(const char *path, const struct stat &st)
{
    if (!keeping || !path)
        return false;
    seen_file now{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    std::lock_guard<std::mutex> hold(seen_lock);
    auto [entry, added] = seen.try_emplace(path, now);
    if (added) {
        // The new entry made it 65537 names: the table clears and keeps only this one.
        if (seen.size() > most_names) {
            seen.clear();
            seen.emplace(path, now);
        }
        return false;
    }
    bool unchanged = same(entry->second, now);
    // Stored even when changed, so the next open compares against this one.
    entry->second = now;
    return unchanged;
}

} // namespace ops
