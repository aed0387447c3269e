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

// Whether a caller other than root and the served user is kept from the
// object fd (attributes st): everything on a pseudo file system where the
// server keeps root's capabilities, for there the kernel would decide by
// root's identity what that caller may see and change there (the keys it
// may view, the processes a cgroup may take, the priority a write may set,
// the addresses a read shows).
bool kept_from_other_callers(int fd, const struct stat &st);

} // namespace ops
