// Resolution for callers other than root and the served user: one
// directory at a time from the host's root, the caller's search right
// checked on each directory actually reached (ops/host/host_path.h), with the
// walks already made remembered (ops/host/search_cache.h).
#pragma once

#include "ops/host/caller_access.h"

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

namespace ops {

// path below dir opened with flags (and mode where it creates), no
// symbolic link followed in any component; "" is dir itself. The
// descriptor, or minus errno.
int open_no_links(int dir, const char *path, int flags, mode_t mode);

// The directory of the first length bytes of rest (root itself for none),
// reached from root with caller's search right checked on every directory
// to it, that one included; its attributes in st. The directory (root
// itself where that is it), or minus errno.
int walk_checked(request_caller &caller, int root, const char *rest, size_t length, struct stat &st);

} // namespace ops
