#include "ops/dir_state.h"

#include "ops/fd_path.h"

#include <cerrno>
#include <linux/magic.h>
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
    if (size == -1 && errno == ERANGE) {
        size = getxattr(link.text, "system.posix_acl_access", nullptr, 0);
        large.resize(size > 0 ? static_cast<size_t>(size) : 0);
        size = size > 0 ? getxattr(link.text, "system.posix_acl_access", large.data(), large.size()) : -1;
    }
    if (size == -1) {
        digest = 0;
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
