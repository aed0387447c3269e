// The search cache's verdicts (ops/host/search_cache.h): that a caller may
// search every directory from the root down to one. The verdicts one walk
// leaves form a chain from the root, each linked to the one above it, so
// that a directory that changes takes the verdicts below it with its own
// and no others. Callers hold the search cache's lock around every call.
#pragma once

#include "ops/host/search_cache.h"

#include <cstddef>
#include <functional>
#include <sys/types.h>
#include <vector>

namespace ops {

// A directory whatever its mount: what watches and verdicts are found by.
struct dir_key {
    dev_t device;
    ino_t inode;
    bool operator==(const dir_key &) const = default;
};
struct dir_hash {
    size_t operator()(const dir_key &k) const { return std::hash<ino_t>()(k.inode) ^ (k.device << 1); }
};

} // namespace ops

namespace ops::verdicts {

bool known(const dir_identity &dir, uid_t uid, gid_t gid);

// Every verdict of the directory (device, inode), whatever its mount, and
// every verdict below them.
void drop_directory(dev_t device, ino_t inode);
// Whether any verdict of the directory is kept.
bool any_of(dev_t device, ino_t inode);

// Keeps the chain of dirs for (uid, gid), each below the one before it,
// the first below from's verdict where from is given (false where that is
// no longer kept). Makes room first: a user past a quarter of the bound
// loses its own, and where the table is full the user holding the most.
bool keep_chain(const dir_identity *from, const std::vector<dir_identity> &dirs, uid_t uid, gid_t gid);

// The user holding the most verdicts loses them.
void drop_greediest();
void drop_all();

} // namespace ops::verdicts
