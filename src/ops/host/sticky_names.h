// Removing and replacing names where the sticky rule decides.
//
// In a sticky directory that is not the caller's own the host lets a caller
// remove or replace only an entry of its own, and decides that in the same
// step as it acts. The program checks the entry first and then acts as the
// served user, who may remove anything: whatever another user put at the
// name in between (a file of its own, raced onto the name) would go. So
// there the act is made atomic with what was checked: an entry to remove is
// first moved aside under a name of the program's own (renameat2 with
// RENAME_NOREPLACE), looked at there, and removed only where it is what the
// rule allows, else put back; a rename goes to an absent target only while
// it is still absent (RENAME_NOREPLACE), and over a present one by
// exchanging the two (RENAME_EXCHANGE), after which the entry that came
// back is looked at and removed, or the exchange undone. Where the file
// system lacks those flags the plain call follows the check. The entry put
// aside is away from its name for the time of one look; a name another
// user makes in that instant is left under the aside name (a random one,
// ".brix-aside." and sixteen hexadecimal digits).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace ops {

// What a removal or rename may take from a name: an entry owned by owner,
// or (by_identity) the entry (device, inode) looked at before.
struct allowed_entry {
    uid_t owner = 0;
    bool by_identity = false;
    dev_t device = 0;
    ino_t inode = 0;

    bool allows(const struct stat &st) const
    {
        return by_identity ? st.st_dev == device && st.st_ino == inode : st.st_uid == owner;
    }
};

// unlinkat(dir, name, flags), taking only an entry that allowed allows
// (else EPERM); where kept is given, a descriptor (O_PATH) of what went is
// left there. 0, or -1 with errno.
int remove_allowed(int dir, const char *name, int flags, const allowed_entry &allowed, int *kept = nullptr);

// renameat(from_dir, from_name, to_dir, to_name) for a caller (uid) for
// whom the sticky rule holds in the source's directory (source_guarded),
// the target's (target_guarded), or both: the entry moved and the entry
// replaced are each its own where their directory is guarded. 0, or -1
// with errno.
int rename_guarded(int from_dir, const char *from_name, int to_dir, const char *to_name, uid_t uid,
                   bool source_guarded, bool target_guarded);

} // namespace ops
