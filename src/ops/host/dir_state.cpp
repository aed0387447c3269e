/*
 * Reads what the search cache needs to know about a directory. stat_directory fills a stat from
 * statx and records the device, inode and mount id as the directory's identity. read_resting takes
 * the mode, owner and group from that stat and adds a digest of the access control list.
 * reports_every_change checks the file system's type.
 */
#include "ops/host/dir_state.h"

#include "ops/host/fd_path.h"
#include "ops/host/search_cache.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <vector>

namespace ops {

namespace {

// A digest of the access control list of directory fd (0 for none); false
// where it cannot be read.
bool list_digest(int fd, uint64_t &digest)
{
    char bytes[512];
    fd_path link(fd);
    ssize_t size = getxattr(link.text, "system.posix_acl_access", bytes, sizeof bytes);
    std::vector<char> large;
    // Where the 512-byte buffer is too small, the list's size is asked for and the list read again
    // into a vector; a reported size of 0 gives -1.
    if (size == -1 && errno == ERANGE) {
        size = getxattr(link.text, "system.posix_acl_access", nullptr, 0);
        large.resize(size > 0 ? static_cast<size_t>(size) : 0);
        size = size > 0 ? getxattr(link.text, "system.posix_acl_access", large.data(), large.size()) : -1;
    }
    if (size == -1) {
        digest = 0;
        // Having no list, or a file system without lists, counts as readable with digest 0; any
        // other error means unreadable.
        return errno == ENODATA || errno == EOPNOTSUPP;
    }
    const char *at = large.empty() ? bytes : large.data();
    // FNV-1a, with the length: no list digests to 0, which is none.
    digest = 14695981039346656037ull ^ static_cast<uint64_t>(size);
    for (ssize_t i = 0; i < size; ++i)
        digest = (digest ^ static_cast<unsigned char>(at[i])) * 1099511628211ull;
    digest |= 1;
    return true;
}

} // namespace

bool read_resting(int fd, const struct stat &st, resting &r)
{
    r = {st.st_mode, st.st_uid, st.st_gid, 0};
    return list_digest(fd, r.list);
}

int stat_directory(int fd, struct stat &st, dir_identity &dir)
{
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0)
        return -1;
    // The mount id is part of the identity, so a statx without it fails with ENOENT.
    if (!(sx.stx_mask & STATX_MNT_ID)) {
        errno = ENOENT;
        return -1;
    }
    // Fields not copied from statx stay zero.
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_ctim = {static_cast<time_t>(sx.stx_ctime.tv_sec), sx.stx_ctime.tv_nsec};
    dir = {st.st_dev, st.st_ino, sx.stx_mnt_id};
    return 0;
}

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

} // namespace ops
