#include "ops/host/checked_walk.h"

#include "ops/host/file_systems.h"
#include "ops/result.h"
#include "ops/host/search_cache.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ops {

namespace {

// The directory of the first length bytes of rest opened in one step, as
// the served user's requests open it, where caller was found allowed to
// search every directory down to it and nothing on the way has changed
// since; its attributes in st and what it is in dir. Minus errno where it
// was not (or could not be opened).
int open_known(request_caller &caller, int root, const char *rest, size_t length, struct stat &st,
               dir_identity &dir)
{
    int fd = root;
    if (length > 0) {
        char parent[PATH_MAX];
        std::memcpy(parent, rest, length);
        parent[length] = '\0';
        fd = open_no_links(root, parent, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd < 0)
            return fd;
    }
    if (stat_directory(fd, st, dir) == 0 && search_known(caller, dir))
        return fd;
    if (fd != root)
        close(fd);
    return -ENOENT;
}

} // namespace

int open_no_links(int dir, const char *path, int flags, mode_t mode)
{
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    // openat2 refuses a mode where nothing is created, and file-type bits.
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        how.mode = mode & 07777;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd = syscall(SYS_openat2, dir, *path ? path : ".", &how, sizeof how);
    return fd == -1 ? neg_errno() : static_cast<int>(fd);
}

// A directory reached this way before is reached in one step, and so is
// its parent, from which the walk then goes on: the kernel looks a path up
// one component at a time.
int walk_checked(request_caller &caller, int root, const char *rest, size_t length, struct stat &st)
{
    int dir = root;
    const char *at = rest, *end = rest + length;
    dir_identity known{};
    bool from_known = false;
    if (search_cache_on()) {
        if (int fd = open_known(caller, root, rest, length, st, known); fd >= 0)
            return fd;
        const char *slash = static_cast<const char *>(memrchr(rest, '/', length));
        size_t parent = slash ? static_cast<size_t>(slash - rest) : 0;
        if (length > 0) {
            int fd = open_known(caller, root, rest, parent, st, known);
            if (fd >= 0) {
                dir = fd;
                at = slash ? slash + 1 : rest;
                from_known = true;
            }
        }
    }
    search_walk &walk = begin_search_walk(from_known ? &known : nullptr);
    // A remembered directory needs no check again.
    bool checked = from_known;
    for (;;) {
        int denied = 0;
        if (!checked) {
            // The directory's path from the root: what the walk has gone
            // through, without the slash that follows.
            size_t length = static_cast<size_t>(at - rest);
            while (length > 0 && rest[length - 1] == '/')
                --length;
            denied = watch_and_stat(walk, dir, st, rest, length) == -1 ? neg_errno()
                                                                       : caller_may(caller, dir, st, may_exec);
            if (denied == 0 && kept_from_other_callers(caller.uid, caller.gid, dir, st))
                denied = -EACCES;
        }
        checked = false;
        if (denied != 0) {
            if (dir != root)
                close(dir);
            return denied;
        }
        if (at >= end) {
            dir_identity reached;
            if (last_passed(walk, reached))
                keep_search_walk(walk, caller, reached);
            return dir;
        }
        const char *slash = static_cast<const char *>(std::memchr(at, '/', static_cast<size_t>(end - at)));
        size_t size = static_cast<size_t>((slash ? slash : end) - at);
        char component[NAME_MAX + 1];
        if (size > NAME_MAX) {
            if (dir != root)
                close(dir);
            return -ENAMETOOLONG;
        }
        std::memcpy(component, at, size);
        component[size] = '\0';
        int next = open_no_links(dir, component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (dir != root)
            close(dir);
        if (next < 0)
            return next;
        dir = next;
        at = slash ? slash + 1 : end;
        while (at < end && *at == '/')
            ++at;
    }
}

} // namespace ops
