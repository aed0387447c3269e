// What kind of file system a host object lives on, where that changes how
// the program serves it.
#pragma once

#include <sys/stat.h>

namespace ops {

// File systems made by the kernel rather than stored (/proc, /sys, debugfs
// and the like): their files' sizes say nothing of their content, and much
// of what they show and take is decided by the identity and privileges of
// the process that opens, reads or writes them, not by mode bits.
bool pseudo_file_system(long type);

// File systems whose regular files take no notice of O_NONBLOCK.
bool ignores_nonblocking(long type);

// Whether a caller other than root and the served user (uid, gid) is kept
// from directory or file fd (attributes st), for the kernel would decide
// there by the program's identity what that caller may see and change:
// - a FUSE file system, on a block device of its own (fuseblk) or not,
//   which lets in only the user that mounted it unless told otherwise, and
//   whose server decides by who asks;
// - a process's directory in /proc (wherever it is mounted), which shows a
//   process's memory map, executable, open files and registers only to
//   whoever may trace it: passed into only where the process runs as the
//   caller's user and group (an undumpable process's directory is root's);
// - where the server keeps root's capabilities, every pseudo file system:
//   the keys a user may view, the processes a cgroup may take, the
//   priority a write may set, the addresses a read shows.
bool kept_from_other_callers(uid_t uid, gid_t gid, int fd, const struct stat &st);

} // namespace ops
