#include "ops/host/host_path.h"
#include "ops/host/identity.h"
#include "ops/ops.h"
#include "ops/host/sticky_names.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ops {

namespace {

// The host's rule for chmod: only the owner, and the set-group-ID bit
// stays only where the owner belongs to the object's group (else it is
// dropped without a word); except that the kernel clears the set-id bits
// of a regular file that anyone who may write it writes into or truncates,
// and asks for that as a change of mode on the writer's behalf. mode is
// what the call is then to apply.
auto chmod_rule(mode_t &mode)
{
    return [&mode](request_caller &caller, int fd, const struct stat &st) {
        if (caller.uid == st.st_uid) {
            if ((mode & S_ISGID) && caller.membership(st.st_gid) != 1)
                mode &= ~mode_t{S_ISGID};
            return 0;
        }
        // What the host clears for such a writer: the set-user-ID bit, and
        // the set-group-ID bit where the group may execute or the writer
        // is not of the group.
        mode_t now = st.st_mode & 07777, asked = mode & 07777;
        mode_t clearable = S_ISUID;
        if ((now & S_ISGID) && ((now & S_IXGRP) || caller.membership(st.st_gid) != 1))
            clearable |= S_ISGID;
        mode_t cleared = now & ~asked;
        bool clears_set_id = S_ISREG(st.st_mode) && (asked & ~now) == 0 && cleared != 0 && (cleared & ~clearable) == 0;
        return clears_set_id && caller_may(caller, fd, st, may_write) == 0 ? 0 : -EPERM;
    };
}

// The host's rule for chown by someone other than root: only the owner,
// never to another owner, and only to a group of its own. The host then
// clears the set-id bits of a regular file: the kernel asks for that as a
// change of mode where the set-user-ID bit is set or the group may
// execute, but a set-group-ID bit without group execution goes too where
// the caller is not of the file's group, which the served user's own
// chown keeps: kill_group is then set for the call to clear it.
auto chown_rule(uid_t uid, gid_t gid, bool &kill_group)
{
    return [=, &kill_group](request_caller &caller, int, const struct stat &st) {
        if (caller.uid != st.st_uid || (uid != static_cast<uid_t>(-1) && uid != st.st_uid))
            return -EPERM;
        if (gid != static_cast<gid_t>(-1) && gid != st.st_gid && !caller.in_group(gid))
            return -EPERM;
        kill_group = S_ISREG(st.st_mode) && (st.st_mode & (S_ISGID | S_IXGRP)) == S_ISGID &&
                     caller.membership(st.st_gid) != 1;
        return 0;
    };
}

// The host's rule for times: the owner sets any (others get EPERM);
// anybody who may write sets both to the current time (others get
// EACCES); leaving both alone needs nothing. libfuse 3 follows a truncate
// by path with the change of the modification time to now that the kernel
// asks for along with it, in the same request: that too is the writer's.
auto times_rule(const struct timespec times[2])
{
    bool touch = times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW;
    bool modified_now = times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_NOW;
    bool nothing = times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT;
    return [=](request_caller &caller, int fd, const struct stat &st) {
        if (nothing || caller.uid == st.st_uid)
            return 0;
        if (touch || (modified_now && truncate_step()))
            return caller_may(caller, fd, st, may_write);
        return -EPERM;
    };
}

} // namespace

int readlink(const char *path, char *buffer, size_t size)
{
    // Room for the terminating zero; the library never passes 0, and 0
    // must not write before the buffer.
    if (size == 0)
        return -EINVAL;
    int length = in_parent(path, in_dir::look, [=](int dir, const char *name) {
        return readlinkat(dir, name, buffer, size - 1);
    });
    if (length < 0)
        return length;
    buffer[length] = '\0';
    return 0;
}

int mknod(const char *path, mode_t mode, dev_t device)
{
    mode = creation_mode(mode);
    mode_t umask = creation_umask();
    return in_parent(path, in_dir::change, [=](int dir, const char *name) {
        mode_t made = mode & ~umask_for(dir, umask);
        return S_ISFIFO(made) ? mkfifoat(dir, name, made) : mknodat(dir, name, made, device);
    });
}

int mkdir(const char *path, mode_t mode)
{
    mode_t umask = creation_umask();
    return in_parent(path, in_dir::change, [=](int dir, const char *name) {
        return mkdirat(dir, name, mode & ~umask_for(dir, umask));
    });
}

int symlink(const char *target, const char *path)
{
    return in_parent(path, in_dir::change, [=](int dir, const char *name) { return symlinkat(target, dir, name); });
}

int rename(const char *from, const char *to, unsigned int flags)
{
    if (flags != 0)
        return -EINVAL;
    if (hiding_step(to))
        return hide_open_file(from, to, request_user());
    parent_of source(from, in_dir::remove);
    if (source.dir < 0)
        return source.dir;
    parent_of target(to, in_dir::remove);
    if (target.dir < 0)
        return target.dir;
    // A file the library keeps under a hidden name has no host name to move.
    if (source.pinned >= 0)
        return -EBUSY;
    if (int denied = moved_directory_rule(source, target); denied != 0)
        return denied;
    if (source.guarded || target.guarded)
        return host_status(rename_guarded(source.dir, source.name, target.dir, target.name, source.allowed_for,
                                          source.guarded, target.guarded));
    return host_status(renameat(source.dir, source.name, target.dir, target.name));
}

int link(const char *from, const char *to)
{
    parent_of target(to, in_dir::change);
    if (target.dir < 0)
        return target.dir;
    object_of source(from, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (source.fd < 0)
        return source.fd;
    struct stat st;
    if (fstat(source.fd, &st) == -1)
        return neg_errno();
    if (source.other)
        if (int denied = hard_link_rule(source.caller, source.fd, st); denied != 0)
            return denied;
    // The object itself, through its link in /proc; a symbolic link (which
    // that link would lead through) by its name.
    if (!S_ISLNK(st.st_mode))
        return host_status(linkat(AT_FDCWD, fd_path(source.fd).text, target.dir, target.name, AT_SYMLINK_FOLLOW));
    parent_of at(from);
    return at.dir < 0 ? at.dir : host_status(linkat(at.dir, at.name, target.dir, target.name, 0));
}

int chmod(const char *path, mode_t mode, fuse_file_info *fi)
{
    if (fi)
        return host_status(fchmod(file_descriptor(fi), mode));
    return on_object(path, 0, chmod_rule(mode), [&mode](int fd) { return ::chmod(fd_path(fd).text, mode); });
}

int chown(const char *path, uid_t uid, gid_t gid, fuse_file_info *fi)
{
    if (fi)
        return host_status(fchown(file_descriptor(fi), uid, gid));
    bool kill_group = false;
    return on_object(path, O_NOFOLLOW, chown_rule(uid, gid, kill_group), [=, &kill_group](int fd) {
        int changed = fchownat(fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
        struct stat st;
        if (changed == 0 && kill_group && fstat(fd, &st) == 0)
            return ::chmod(fd_path(fd).text, st.st_mode & 07777 & ~mode_t{S_ISGID});
        return changed;
    });
}

int truncate(const char *path, off_t size, fuse_file_info *fi)
{
    // A truncation changes the content as a write does, and clears the
    // set-id bits as a write does.
    if (fi) {
        if (int cleared = clear_set_id_for_writer(file_descriptor(fi)); cleared < 0)
            return cleared;
        return host_status(ftruncate(file_descriptor(fi), size));
    }
    int result = on_object(path, 0, caller_needs<may_write>, [=](int fd) {
        int cleared = clear_set_id_for_writer(fd);
        return cleared < 0 ? (errno = -cleared, -1) : ::truncate(fd_path(fd).text, size);
    });
    if (result == 0)
        note_truncate();
    return result;
}

int utimens(const char *path, const struct timespec times[2], fuse_file_info *fi)
{
    if (fi)
        return host_status(futimens(file_descriptor(fi), times));
    return on_object(path, O_NOFOLLOW, times_rule(times), [=](int fd) {
        return utimensat(fd, "", times, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
    });
}

int access(const char *path, int mask)
{
    auto rule = [=](request_caller &caller, int fd, const struct stat &st) {
        return caller_may(caller, fd, st, mask & (R_OK | W_OK | X_OK));
    };
    return on_object(path, 0, rule, [=](int fd) { return ::access(fd_path(fd).text, mask); });
}

int statfs(const char *path, struct statvfs *st)
{
    return on_object(path, 0, anyone, [=](int fd) { return statvfs(fd_path(fd).text, st); });
}

} // namespace ops
