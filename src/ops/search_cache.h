// The directories another caller was found allowed to pass, so that a path
// walked one directory at a time need not be walked again.
//
// For callers other than root and the served user every directory from the
// root to a name is checked on what the program reaches (ops/host_path.h);
// the kernel looks a deep path up one component at a time, each lookup
// bringing the whole path again, so the walks alone would cost the square
// of the depth. Once a walk has found that a caller may search every
// directory down to one, that verdict is kept for the directory, and the
// next request for it reaches it as the served user's requests do, in one
// step. A verdict stands only while nothing on its way changes: each
// directory passed is watched (inotify: its mode, owner, access control
// list and other attributes, a move or removal of it), and any change seen
// drops every verdict before the next request is answered. Only what the
// walk decided by the caller's own ids is kept (not what its supplementary
// groups decided), and only on file systems whose changes are all seen
// (local disks and memory, not network or pseudo file systems).
#pragma once

#include "ops/caller_access.h"

#include <cstdint>
#include <sys/stat.h>

namespace ops {

// Before serving, with the rights it was started with: opens the queue of
// changes. Without it nothing is kept.
void start_search_cache();
bool search_cache_on();

// A directory as a verdict names it: the mount counts, for a mount placed
// on the way changes what the path passes.
struct dir_identity {
    dev_t device;
    ino_t inode;
    uint64_t mount;
};

// Whether caller was found allowed to search every directory from the root
// down to dir, with nothing on the way changed since.
bool search_known(const request_caller &caller, const dir_identity &dir);

// One walk whose verdict may be kept.
struct search_walk {
    uint64_t generation = 0;
    bool keepable = false;
};
search_walk begin_search_walk();
// Each directory the walk reaches, before its attributes are read for the
// check: watched from now on; with st its attributes read after that.
// Returns fstat's result. Where the directory cannot be watched, the walk
// is not kept.
int watch_and_stat(search_walk &walk, int fd, struct stat &st);
// The walk reached dir with every check passed.
void keep_search_walk(const search_walk &walk, request_caller &caller, const dir_identity &dir);

} // namespace ops
