#include "ops/open/record_locks.h"

#include "ops/open/shares.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <unordered_map>
#include <vector>

// The header has no C++ linkage of its own.
extern "C" {
#include <ulockmgr.h>
}

namespace ops {

namespace {

// A descriptor of the server's that an owner's helper holds a copy of, and
// how many of the owner's waits on it are under way (the manager keeps it
// through an unlock of the whole file meanwhile).
struct held_descriptor {
    int fd;
    unsigned waits;
};

struct owner_record {
    uid_t user;    // whose share its helper counts in
    uint64_t key;  // what the manager knows the owner by, never used again
    std::vector<held_descriptor> held;
};

// Held around every call into the manager that does not wait, and around
// the account: the manager may start its helper in any such call, and
// descriptors are marked close-on-exec only under it.
std::mutex &manager = *new std::mutex;
// By the kernel's lock owner.
std::unordered_map<uint64_t, owner_record> &owners = *new std::unordered_map<uint64_t, owner_record>;
// The manager keeps an owner whose helper could not start, or died, for
// good, answering its every request with EIO: an owner gets a key of its
// own, so that the next one of the same kernel owner starts afresh. 0 is
// no owner's.
uint64_t last_key = 0;
// Copies held, all owners together; a release looks no further where none.
std::atomic<unsigned> copies{0};
// Owners known, for the unlocks that need not wait for the manager.
std::atomic<size_t> known_owners{0};

bool taking(int command, const struct flock &d)
{
    return command != F_GETLK && d.l_type != F_UNLCK;
}

// What the library sends at every close (a flush): its owner lets go of
// the descriptor, and of all its locks on the file.
bool unlocks_all(int command, const struct flock &d)
{
    return command == F_SETLK && d.l_type == F_UNLCK && d.l_whence == SEEK_SET && d.l_start == 0 &&
           d.l_len == 0;
}

held_descriptor *held_by(owner_record &o, int fd)
{
    auto at = std::find_if(o.held.begin(), o.held.end(), [fd](const held_descriptor &h) { return h.fd == fd; });
    return at == o.held.end() ? nullptr : &*at;
}

void forget_owner(std::unordered_map<uint64_t, owner_record>::iterator entry)
{
    copies -= static_cast<unsigned>(entry->second.held.size());
    give_back_lock_helper(entry->second.user);
    owners.erase(entry);
    known_owners = owners.size();
}

// The account after a call into the manager, as the manager keeps its own:
// an owner's helper gets a copy of each descriptor it is asked about and
// gives a copy back at an unlock of the whole file, unless a wait on it is
// under way; the owner, and its helper, go with its last copy. An owner
// whose helper is gone (EIO) is forgotten: it holds nothing any more.
// -ENOLCK for that, else the manager's result.
int note_call(uint64_t owner, int fd, int command, const struct flock &d, int result)
{
    auto entry = owners.find(owner);
    if (entry == owners.end())
        return result;
    owner_record &o = entry->second;
    if (result == -EIO) {
        forget_owner(entry);
        return -ENOLCK;
    }
    if (!unlocks_all(command, d)) {
        if (!held_by(o, fd)) {
            o.held.push_back({fd, 0});
            ++copies;
        }
        return result;
    }
    auto kept = std::remove_if(o.held.begin(), o.held.end(),
                               [fd](const held_descriptor &h) { return h.fd == fd && h.waits == 0; });
    copies -= static_cast<unsigned>(o.held.end() - kept);
    o.held.erase(kept, o.held.end());
    if (o.held.empty())
        forget_owner(entry);
    return result;
}

uint64_t key_of(uint64_t owner)
{
    auto entry = owners.find(owner);
    return entry == owners.end() ? 0 : entry->second.key;
}

int call_manager(int fd, int command, struct flock *d, uint64_t owner)
{
    uint64_t key = key_of(owner);
    return note_call(owner, fd, command, *d, ulockmgr_op(fd, command, d, &key, sizeof key));
}

} // namespace

int record_lock(int fd, int command, struct flock *d, uint64_t owner, uid_t user, bool (*given_up)(),
                void (*before_wait)())
{
    // The manager never waits to unlock.
    if (command == F_SETLKW && d->l_type == F_UNLCK)
        command = F_SETLK;
    if (command == F_SETLKW && given_up())
        return -EINTR;
    // Every close through the mount brings an unlock of the whole file (the
    // library's flush): where no owner holds anything, the manager would
    // find nothing to do.
    if (command != F_GETLK && d->l_type == F_UNLCK && known_owners.load() == 0)
        return 0;
    // A lock taken may wait, for the manager (which starts a helper for a
    // new owner with two forks, one owner at a time) and then for the lock:
    // a share of waits from here on, so that requests queued for the
    // manager cannot take the serving threads, and the tasks, of everyone.
    std::optional<wait_slot> slot;
    if (taking(command, *d) && !slot.emplace(user, true).admitted())
        return -ENOLCK;
    std::unique_lock<std::mutex> hold(manager);
    if (taking(command, *d) && owners.find(owner) == owners.end()) {
        if (int refused = take_lock_helper(user); refused != 0)
            return refused;
        owners.emplace(owner, owner_record{user, ++last_key, {}});
        known_owners = owners.size();
    }
    // The manager starts its helper, for a lock taken (not for a test or an
    // unlock: every close brings one), through a shell as the served user,
    // who may trace it: the library's descriptors made since start-up
    // (libfuse 2's splice pipes, the manager's own sockets) are marked
    // first, so that nothing of the mount reaches it but its own socket.
    // Only here, under the lock: a marking in the instant between the
    // manager making the helper's socket and starting it would take the
    // socket from the helper too, and the lock with it (ENOLCK).
    if (taking(command, *d))
        close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    int result = call_manager(fd, command == F_SETLKW ? F_SETLK : command, d, owner);
    if (command != F_SETLKW || (result != -EAGAIN && result != -EACCES))
        return result;

    // The lock is held elsewhere: a wait, from here on without the lock,
    // where the owner is known to the manager and no helper can start.
    if (given_up())
        return -EINTR;
    auto entry = owners.find(owner);
    if (entry == owners.end())
        return -ENOLCK;
    uint64_t key = entry->second.key;
    if (held_descriptor *h = held_by(entry->second, fd))
        ++h->waits;
    hold.unlock();
    before_wait();
    result = ulockmgr_op(fd, F_SETLKW, d, &key, sizeof key);
    hold.lock();
    entry = owners.find(owner);
    if (entry == owners.end() || entry->second.key != key)
        return result == -EIO ? -ENOLCK : result;
    if (held_descriptor *h = held_by(entry->second, fd); h && h->waits > 0)
        --h->waits;
    if (result == -EIO) {
        forget_owner(entry);
        return -ENOLCK;
    }
    return result;
}

void forget_lock_descriptor(int fd)
{
    if (copies.load() == 0)
        return;
    std::lock_guard<std::mutex> hold(manager);
    std::vector<uint64_t> holding;
    for (auto &[owner, o] : owners)
        if (held_by(o, fd))
            holding.push_back(owner);
    for (uint64_t owner : holding) {
        struct flock all = {};
        all.l_type = F_UNLCK;
        all.l_whence = SEEK_SET;
        call_manager(fd, F_SETLK, &all, owner);
    }
}

} // namespace ops
