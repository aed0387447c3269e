#include "ops/host/host_path.h"

#include "ops/host/file_systems.h"
#include "ops/open/hidden_pins.h"
#include "ops/host/inode_numbers.h"
#include "ops/host/checked_walk.h"
#include "ops/host/search_cache.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

namespace ops {

namespace {

int host_root = -1;
int protected_hardlinks = 1;
// Empty when paths need no shortening: no mount point given, or "/", whose
// covered tree the pinned root still reaches.
char mount_point[PATH_MAX];
size_t mount_point_length = 0;

// The path relative to the host's root, past every leading pass through the
// mount point: /MNT/MNT/etc becomes etc, and / or /MNT the empty string.
// Null when the absolute path is longer than the host takes.
const char *relative(const char *path)
{
    if (mount_point_length)
        while (std::strncmp(path, mount_point, mount_point_length) == 0 &&
               (path[mount_point_length] == '/' || path[mount_point_length] == '\0'))
            path += mount_point_length;
    if (strnlen(path, PATH_MAX) == PATH_MAX)
        return nullptr;
    while (*path == '/')
        ++path;
    return path;
}

void close_dir(int dir)
{
    if (dir >= 0 && dir != host_root)
        close(dir);
}

// The directory of rest's last component: dir and name, and where the
// library keeps an open file under that name, pinned; checked for caller
// (when given) as what asks. Minus errno in dir on failure.
void resolve_parent(const char *rest, request_caller *caller, in_dir what, int &dir, const char *&name, int &pinned,
                    bool *guarded = nullptr)
{
    const char *slash = std::strrchr(rest, '/');
    name = slash ? slash + 1 : (*rest ? rest : ".");
    size_t length = slash ? static_cast<size_t>(slash - rest) : 0;
    struct stat st;
    if (!caller) {
        if (!slash) {
            dir = host_root;
        } else {
            char parent[PATH_MAX];
            std::memcpy(parent, rest, length);
            parent[length] = '\0';
            dir = open_no_links(host_root, parent, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        }
    } else {
        dir = walk_checked(*caller, host_root, rest, length, st);
    }
    if (dir >= 0 && hidden_shape(name))
        pinned = pinned_copy(dir, name);
    // On the host the name of a file removed while open is gone: another
    // caller reaches the kept file only where it owns it (its opener,
    // mostly, whose libfuse 2 sends fchmod and fsetxattr by path); for
    // anyone else the name leads to what the host has there.
    struct stat kept;
    if (pinned >= 0 && caller && (fstat(pinned, &kept) != 0 || kept.st_uid != caller->uid)) {
        close(pinned);
        pinned = -1;
    }
    if (dir < 0 || !caller || what == in_dir::look)
        return;
    int denied = caller_may(*caller, dir, st, may_write | may_exec);
    // The sticky rule asks who owns the entry: a kept file for its hidden
    // name.
    struct stat entry;
    if (denied == 0 && what == in_dir::remove &&
        (pinned >= 0 ? fstat(pinned, &entry) : fstatat(dir, name, &entry, AT_SYMLINK_NOFOLLOW)) == 0)
        denied = sticky_rule(*caller, st, entry.st_uid);
    if (denied != 0) {
        close_dir(dir);
        dir = denied;
    } else if (guarded && what == in_dir::remove && (st.st_mode & S_ISVTX) && caller->uid != st.st_uid) {
        *guarded = true;
    }
}

// A descriptor of object opened anew with flags, through its link in /proc.
int reopen(int object, int flags)
{
    int fd = ::open(fd_path(object).text, (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC);
    return fd == -1 ? neg_errno() : fd;
}

// object (O_PATH) opened with flags, once caller (where given) may do what
// need asks. A creation opens only a regular file: what else stands at the
// name (a FIFO, a device) could make the open wait for good while the
// kernel holds the directory for everybody, and could not be answered as a
// created file anyway. It gets EEXIST, the kernel's own answer for a name
// that appeared between its lookup and its create, after which the
// caller's next open finds what the host holds there.
int open_existing(int object, int flags, request_caller *caller, int need)
{
    struct stat st;
    if (fstat(object, &st) == -1)
        return neg_errno();
    bool creating = (flags & O_CREAT) != 0;
    if ((creating && (flags & O_EXCL)) || (creating && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)))
        return -EEXIST;
    if (S_ISLNK(st.st_mode))
        return -ELOOP;
    // Nor does an open (which the kernel sends for regular files and
    // directories only) open something else that came to the name after
    // the kernel looked: ESTALE has the kernel look again.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return (flags & O_DIRECTORY) ? -ENOTDIR : -ESTALE;
    if (caller) {
        if (int denied = caller_may(*caller, object, st, need); denied != 0)
            return denied;
        // Where its directory was not (the root of a file system, say).
        if (kept_from_other_callers(caller->uid, caller->gid, object, st))
            return -EACCES;
    }
    return reopen(object, flags);
}

} // namespace

int pin_host_root()
{
    if (host_root < 0)
        host_root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (host_root >= 0 && fstat(host_root, &st) == 0)
        set_root_device(st.st_dev);
    start_search_cache(host_root);
    if (FILE *setting = std::fopen("/proc/sys/fs/protected_hardlinks", "r")) {
        if (std::fscanf(setting, "%d", &protected_hardlinks) != 1)
            protected_hardlinks = 1;
        std::fclose(setting);
    }
    return host_root < 0 ? -1 : 0;
}

void set_mount_point(const char *mountpoint)
{
    size_t length = std::strlen(mountpoint);
    if (length >= sizeof mount_point || std::strcmp(mountpoint, "/") == 0)
        return;
    std::memcpy(mount_point, mountpoint, length + 1);
    mount_point_length = length;
}

parent_of::parent_of(const char *path, in_dir what)
{
    const char *rest = relative(path);
    if (!rest) {
        dir = -ENAMETOOLONG;
        name = nullptr;
        return;
    }
    request_caller caller;
    bool checked = what != in_dir::own && other_caller(caller);
    resolve_parent(rest, checked ? &caller : nullptr, what, dir, name, pinned, &guarded);
    allowed_for = caller.uid;
}

parent_of::~parent_of()
{
    close_dir(dir);
    if (pinned >= 0)
        close(pinned);
}

object_of::object_of(const char *path, int flags)
{
    const char *rest = relative(path);
    if (!rest) {
        fd = -ENAMETOOLONG;
        return;
    }
    other = other_caller(caller);
    if (!other && !last_is_hidden(rest)) {
        fd = open_no_links(host_root, rest, flags, 0);
        return;
    }
    int dir, pinned = -1;
    const char *name;
    resolve_parent(rest, other ? &caller : nullptr, in_dir::look, dir, name, pinned);
    if (dir < 0) {
        if (pinned >= 0)
            close(pinned);
        fd = dir;
        return;
    }
    fd = pinned >= 0 ? ((flags & O_PATH) ? pinned : reopen(pinned, flags)) : open_no_links(dir, name, flags, 0);
    if (pinned >= 0 && fd != pinned)
        close(pinned);
    close_dir(dir);
}

object_of::~object_of()
{
    if (fd >= 0)
        close(fd);
}

int moved_directory_rule(const parent_of &from, const parent_of &to)
{
    request_caller caller;
    struct stat a, b;
    if (!other_caller(caller) || fstat(from.dir, &a) == -1 || fstat(to.dir, &b) == -1 ||
        (a.st_dev == b.st_dev && a.st_ino == b.st_ino))
        return 0;
    int object = openat(from.dir, from.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    int result = object >= 0 && fstat(object, &st) == 0 && S_ISDIR(st.st_mode)
                     ? caller_may(caller, object, st, may_write)
                     : 0;
    if (object >= 0)
        close(object);
    return result;
}

int hard_link_rule(request_caller &caller, int fd, const struct stat &st)
{
    if (!protected_hardlinks || caller.uid == st.st_uid)
        return 0;
    bool plain = S_ISREG(st.st_mode) && !(st.st_mode & S_ISUID) &&
                 (st.st_mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP);
    return plain && caller_may(caller, fd, st, may_read | may_write) == 0 ? 0 : -EPERM;
}

mode_t umask_for(int dir, mode_t umask)
{
    if (!umask)
        return 0;
    return getxattr(fd_path(dir).text, "system.posix_acl_default", nullptr, 0) > 0 ? 0 : umask;
}

int open_object(const char *path, int flags, mode_t mode, int need, mode_t umask, bool look_first)
{
    const char *rest = relative(path);
    if (!rest)
        return -ENAMETOOLONG;
    request_caller caller;
    bool other = other_caller(caller);
    bool creating = (flags & O_CREAT) != 0;
    if (!other && !last_is_hidden(rest) && !(creating && umask) && !look_first) {
        if (!creating || (flags & O_EXCL))
            return open_no_links(host_root, rest, flags, mode);
        // The kernel asks to create a name its lookup did not find: that is
        // made at once; one that appeared meanwhile is looked at first.
        int fd = open_no_links(host_root, rest, flags | O_EXCL, mode);
        if (fd != -EEXIST)
            return fd;
    }
    parent_of at(path);
    if (at.dir < 0)
        return at.dir;
    request_caller *checked = other ? &caller : nullptr;
    if (at.pinned >= 0)
        return open_existing(at.pinned, flags, checked, need);
    if (creating)
        mode &= ~umask_for(at.dir, umask);
    if (!other && !creating && !look_first)
        return open_no_links(at.dir, at.name, flags, mode);
    // Nothing is created, truncated or opened before what is there has been
    // looked at (and the caller's rights on it checked). A name made by
    // somebody else between the look and the creation is looked at again.
    for (int round = 0; round < 3; ++round) {
        int object = open_no_links(at.dir, at.name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
        if (object >= 0) {
            int result = open_existing(object, flags, checked, need);
            close(object);
            return result;
        }
        if (object != -ENOENT || !creating)
            return object;
        if (other) {
            struct stat dir_st;
            if (fstat(at.dir, &dir_st) == -1)
                return neg_errno();
            if (int denied = caller_may(caller, at.dir, dir_st, may_write | may_exec); denied != 0)
                return denied;
        }
        int fd = open_no_links(at.dir, at.name, flags | O_EXCL, mode);
        if (fd != -EEXIST || (flags & O_EXCL))
            return fd;
    }
    return -EAGAIN;
}

} // namespace ops
