// Record locks through the lock manager (libulockmgr). It keeps a helper
// process for each lock owner (a process, for the kernel's owner of record
// locks is the caller's table of open files), started at the owner's first
// lock taken, holding a copy of each of the server's descriptors the owner
// used, and ending when the library's unlock of the whole file at a close
// (a flush) has taken its last one. The program keeps the same account, so
// that it can bound each user's helpers and end what the manager would
// keep past its owner. An owner whose helper could not start (the server
// at its task limit) or died holds nothing: its request fails with ENOLCK,
// and its next one starts a helper afresh.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <sys/types.h>

namespace ops {

// The lock operation for owner on the open file fd, asked by user: the
// manager's result, -ENOLCK past the user's share of helpers or waits, or
// -EINTR where given_up() tells that the caller gave up before a wait
// began; before_wait() runs just before one does. A request that may wait
// first tries without waiting, so that only real waits take a share and
// the manager's helper starts only where nothing else is marking
// descriptors.
int record_lock(int fd, int command, struct flock *description, uint64_t owner, uid_t user,
                bool (*given_up)(), void (*before_wait)());

// Before fd, the descriptor of an open file, is closed: every owner still
// holding a copy of it lets it go (the kernel sends no unlock at a close
// for locks whose owner is the open file itself, and one during a wait on
// the same descriptor is held back), which releases its locks there as a
// close on the host would, and ends its helper where that was its last.
// Otherwise the helper would outlive its owner, and its copy would meet
// the next file given that descriptor number.
void forget_lock_descriptor(int fd);

} // namespace ops
