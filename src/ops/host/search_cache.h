// The directories another caller was found allowed to pass, so that a path
// walked one directory at a time need not be walked again.
//
// For callers other than root and the served user every directory from the
// root to a name is checked on what the program reaches (ops/host/host_path.h);
// the kernel looks a deep path up one component at a time, each lookup
// bringing the whole path again, so the walks alone would cost the square
// of the depth. Once a walk has found that a caller may search every
// directory down to one, that verdict is kept for each directory it
// passed, each linked to the one above it, and the next request for any of
// them reaches it as the served user's requests do, in one step. A verdict
// stands only while nothing on its way changes: each directory passed is
// watched (inotify: its attributes, a move or removal of it), and a change
// seen drops, before the next request is answered, the verdicts that
// passed through that directory and no others: another user changing its
// own directories costs nobody else anything. A change of attributes is
// looked at first (the directory found again by its path), and drops
// nothing where the mode, owner, group and access control list the checks
// read are as they were: anybody who may write a directory sets its times,
// which would otherwise wipe every verdict below it. The queue of changes
// is read as they come by a thread of its own, so that it seldom
// overflows, which drops every verdict and watch. Only what the walk decided by the caller's
// own ids is kept (not what its supplementary groups decided), and only on
// file systems whose changes are all seen (local disks and memory, not
// network or pseudo file systems).
//
// Bounds: verdicts take memory and watches count against a per-user limit
// of the kernel's, so both are bounded; a caller that holds a quarter of
// the verdicts loses its own first, and where the table or the watches
// are full, the caller holding the most loses its verdicts before anybody
// else does.
#pragma once

#include "ops/host/caller_access.h"

#include <cstdint>
#include <sys/stat.h>

namespace ops {

// Before serving, with the rights it was started with: opens the queue of
// changes; root is the host's root, from which walks start. Without it
// nothing is kept.
void start_search_cache(int root);
bool search_cache_on();

// A directory as a verdict names it: the mount counts, for a mount placed
// on the way changes what the path passes.
struct dir_identity {
    dev_t device;
    ino_t inode;
    uint64_t mount;
};

// Directory fd's attributes (those the checks read) and identity; 0, or -1
// with errno (ENOENT where the kernel gives no mount).
int stat_directory(int fd, struct stat &st, dir_identity &dir);

// Whether caller was found allowed to search every directory from the root
// down to dir, with nothing on the way changed since.
bool search_known(const request_caller &caller, const dir_identity &dir);

// One walk whose verdicts may be kept: it starts at the root, or at a
// directory whose verdict was known (from); the directories it passes are
// recorded by watch_and_stat. One per thread at a time.
struct search_walk;
search_walk &begin_search_walk(const dir_identity *from = nullptr);
// Each directory the walk reaches, before its attributes are read for the
// check: watched from now on; st its attributes read after that; path (of
// length bytes) where the walk found it from the host's root. Returns 0,
// or -1 with errno. Where the directory cannot be watched, the walk is not
// kept.
int watch_and_stat(search_walk &walk, int fd, struct stat &st, const char *path, size_t length);
// The last directory the walk passed; false where it passed none.
bool last_passed(const search_walk &walk, dir_identity &dir);
// The walk reached directory reached, the last it passed, with every check
// passed: its verdicts are kept where nothing it passed has changed since
// it was read.
void keep_search_walk(search_walk &walk, const request_caller &caller, const dir_identity &reached);

} // namespace ops
