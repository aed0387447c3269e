#include "ops/host/file_systems.h"

#include "ops/host/identity.h"
#include "ops/host/inode_numbers.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

namespace ops {

namespace {

// Not in every release's headers.
constexpr unsigned long configfs_magic = 0x62656570, fusectl_magic = 0x65735543, f2fs_magic = 0xf2f52010;

} // namespace

bool pseudo_file_system(long type)
{
    switch (static_cast<unsigned long>(type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case BINFMTFS_MAGIC:
    case fusectl_magic:
    case configfs_magic:
        return true;
    }
    return false;
}

bool ignores_nonblocking(long type)
{
    switch (static_cast<unsigned long>(type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case f2fs_magic:
        return true;
    }
    return false;
}

bool kept_from_other_callers(uid_t uid, gid_t gid, int fd, const struct stat &st)
{
    // The file system of the mirrored root is the one on its disk, which no
    // other file system can hold meanwhile: the look at the file system is
    // spared there. Any other disk may be a FUSE file system's (fuseblk,
    // which names a block device, such as an NTFS or exFAT volume's).
    if (major(st.st_dev) != 0 && on_root_device(st.st_dev))
        return false;
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return true;
    long type = static_cast<long>(fs.f_type);
    if (type == FUSE_SUPER_MAGIC || (served_uid == 0 && pseudo_file_system(type)))
        return true;
    // A process's directory, and each of its threads', has the link to its
    // program.
    struct stat program;
    return type == PROC_SUPER_MAGIC && S_ISDIR(st.st_mode) && (st.st_uid != uid || st.st_gid != gid) &&
           fstatat(fd, "exe", &program, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(program.st_mode);
}

} // namespace ops
