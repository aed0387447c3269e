#include "ops/host/sticky_names.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace ops {

namespace {

bool same(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int refused(int error)
{
    errno = error;
    return -1;
}

// Moves the entry at name in dir to a new name of the program's own,
// written to aside; 0, or -1 with errno (EINVAL where the file system
// lacks the flag). The name is drawn at random each time: one that others
// could foretell, they could make beforehand and so refuse every removal
// in the directory.
int move_aside(int dir, const char *name, char (&aside)[64])
{
    for (int round = 0; round < 4; ++round) {
        unsigned long long draw;
        if (getrandom(&draw, sizeof draw, 0) != sizeof draw)
            return -1;
        std::snprintf(aside, sizeof aside, ".brix-aside.%016llx", draw);
        if (renameat2(dir, name, dir, aside, RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// The entry put aside goes back to its name; where another took the name
// meanwhile, the two change places and the newcomer stays aside.
void put_back(int dir, const char *aside, const char *name)
{
    if (renameat2(dir, aside, dir, name, RENAME_NOREPLACE) != 0 && errno == EEXIST)
        renameat2(dir, aside, dir, name, RENAME_EXCHANGE);
}

} // namespace

int remove_allowed(int dir, const char *name, int flags, const allowed_entry &allowed, int *kept)
{
    char aside[64];
    struct stat st;
    if (move_aside(dir, name, aside) != 0) {
        if (errno != EINVAL)
            return -1;
        // Without the flag: looked at, then removed.
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        if (!allowed.allows(st))
            return refused(EPERM);
        int object = kept ? openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (kept && object == -1)
            return -1;
        if (unlinkat(dir, name, flags) != 0) {
            int error = errno;
            if (object >= 0)
                close(object);
            return refused(error);
        }
        if (kept)
            *kept = object;
        return 0;
    }
    int object = openat(dir, aside, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    int error = object == -1 ? errno : EPERM;
    if (object >= 0 && fstat(object, &st) == 0 && allowed.allows(st)) {
        if (unlinkat(dir, aside, flags) == 0) {
            if (kept)
                *kept = object;
            else
                close(object);
            return 0;
        }
        error = errno;
    }
    if (object >= 0)
        close(object);
    put_back(dir, aside, name);
    return refused(error);
}

int rename_guarded(int from_dir, const char *from_name, int to_dir, const char *to_name, uid_t uid,
                   bool source_guarded, bool target_guarded)
{
    for (int round = 0; round < 4; ++round) {
        struct stat source, target;
        if (fstatat(from_dir, from_name, &source, AT_SYMLINK_NOFOLLOW) != 0)
            return -1;
        if (source_guarded && source.st_uid != uid)
            return refused(EPERM);
        bool present = fstatat(to_dir, to_name, &target, AT_SYMLINK_NOFOLLOW) == 0;
        if (!present && errno != ENOENT)
            return -1;
        if (present) {
            // Two names of one file: the host's rename leaves both.
            if (same(source, target))
                return 0;
            if (target_guarded && target.st_uid != uid)
                return refused(EPERM);
            if (S_ISDIR(source.st_mode) != S_ISDIR(target.st_mode))
                return refused(S_ISDIR(source.st_mode) ? ENOTDIR : EISDIR);
        }
        if (renameat2(from_dir, from_name, to_dir, to_name, present ? RENAME_EXCHANGE : RENAME_NOREPLACE) != 0) {
            if (errno == EINVAL)
                return renameat(from_dir, from_name, to_dir, to_name);
            // The target came or went meanwhile: looked at again.
            if (errno == (present ? ENOENT : EEXIST))
                continue;
            return -1;
        }
        // What moved, and after an exchange what came back, must be what
        // was looked at.
        struct stat moved, back;
        bool as_looked = fstatat(to_dir, to_name, &moved, AT_SYMLINK_NOFOLLOW) == 0 && same(moved, source);
        if (present)
            as_looked = as_looked && fstatat(from_dir, from_name, &back, AT_SYMLINK_NOFOLLOW) == 0 && same(back, target);
        if (as_looked && !present)
            return 0;
        if (as_looked) {
            // The replaced entry goes, as the rename would have taken it.
            allowed_entry replaced{0, true, target.st_dev, target.st_ino};
            if (remove_allowed(from_dir, from_name, S_ISDIR(target.st_mode) ? AT_REMOVEDIR : 0, replaced) == 0)
                return 0;
            int error = errno;
            renameat2(from_dir, from_name, to_dir, to_name, RENAME_EXCHANGE);
            return refused(error);
        }
        if (present)
            renameat2(from_dir, from_name, to_dir, to_name, RENAME_EXCHANGE);
        else
            renameat2(to_dir, to_name, from_dir, from_name, RENAME_NOREPLACE);
    }
    return refused(EPERM);
}

} // namespace ops
