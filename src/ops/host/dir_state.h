// What the search cache reads of a directory (ops/host/search_cache.h, whose
// stat_directory is made here too): what its verdicts rest on, and whether
// its file system reports every change.
#pragma once

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

namespace ops {

// What a verdict rests on of a directory: its type and mode, owner, group
// and access control list (by a digest of it).
struct resting {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    uint64_t list = 0;
    bool operator==(const resting &) const = default;
};

// What directory fd (attributes st) rests on; false where its access
// control list cannot be read.
bool read_resting(int fd, const struct stat &st, resting &r);

// Local disks and memory: every change to them is made by this kernel,
// which reports it. Not network or pseudo file systems (the permissions of
// /proc's directories change unreported).
bool reports_every_change(int fd);

} // namespace ops
