#include "policy/deletion.h"

#include "ops/open/hidden_pins.h"
#include "ops/host/host_path.h"
#include "ops/open/shares.h"
#include "ops/host/sticky_names.h"
#include "policy/patterns.h"

#include <unistd.h>

int allow_delete = 0;

namespace ops {

namespace {

// The deletion policy for a name: whether its removal reaches the host.
bool removal_allowed(const char *path)
{
    return allow_delete || is_temporary_name(path);
}

// Removes path's name from the host; where the sticky rule decides, only
// an entry of the caller's own goes.
int remove_name(const char *path, int flags)
{
    parent_of at(path, in_dir::remove);
    if (at.dir < 0)
        return at.dir;
    if (at.guarded)
        return host_status(remove_allowed(at.dir, at.name, flags, allowed_entry{at.allowed_for}));
    return host_status(unlinkat(at.dir, at.name, flags));
}

} // namespace

int unlink(const char *path)
{
    bool hidden = last_is_hidden(path);
    if (hidden) {
        // The library is done with a file it kept under a hidden name (its
        // last release, whoever's it was): the file went where the policy
        // said when its name did. Found by name, wherever its directory is,
        // where the release itself has not already let it go.
        if (releasing_step()) {
            unpin_released(path);
            return 0;
        }
        // Anybody else's removal of the hidden name is checked as the
        // removal of a name in that directory, and finds the name already
        // gone as the policy said: the file stays kept for its opener.
        parent_of at(path, in_dir::remove);
        if (at.dir < 0)
            return at.dir;
        if (at.pinned >= 0)
            return 0;
    }
    // A refusal looks like success to the caller; the host file stays.
    if (!removal_allowed(path))
        return 0;
    int removed = remove_name(path, 0);
    // The library also removes a hidden name itself, outside any release,
    // where the file's last release arrived while it was hiding the file
    // (a release comes after the close that caused it, so a close and a
    // removal of the name can cross): the file went as its name did, and
    // the hidden name, never the host's, is gone with it.
    return removed == -ENOENT && hidden ? 0 : removed;
}

int rmdir(const char *path)
{
    if (!allow_delete)
        return 0;
    return remove_name(path, AT_REMOVEDIR);
}

int hide_open_file(const char *from, const char *to, uid_t user)
{
    parent_of source(from, in_dir::remove);
    if (source.dir < 0)
        return source.dir;
    parent_of target(to);
    if (target.dir < 0)
        return target.dir;
    int object;
    if (source.pinned >= 0) {
        // Hidden again (a removal of the hidden name while it is open): the
        // file moves to the new name; the host has nothing under either.
        object = source.pinned;
        source.pinned = -1;
        unpin(source.dir, source.name);
        // The copy takes the place of the kept descriptor, which gave its
        // open file back.
        if (int refused = take_open_file(user); refused != 0) {
            close(object);
            return refused;
        }
        opened_by(object, user);
    } else if (source.guarded && removal_allowed(from)) {
        // As below, where the name goes only while it is still the
        // caller's own (ops/host/sticky_names.h).
        if (int refused = take_open_file(user); refused != 0)
            return refused;
        if (remove_allowed(source.dir, source.name, 0, allowed_entry{source.allowed_for}, &object) != 0) {
            int error = neg_errno();
            give_back_open_file(user);
            return error;
        }
        opened_by(object, user);
    } else {
        // The kept file holds a descriptor of the server until its last
        // release, as an open file does: one of the hiding user's.
        if (int refused = take_open_file(user); refused != 0)
            return refused;
        object = openat(source.dir, source.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (object == -1) {
            int error = neg_errno();
            give_back_open_file(user);
            return error;
        }
        opened_by(object, user);
        if (removal_allowed(from) && unlinkat(source.dir, source.name, 0) == -1) {
            int error = neg_errno();
            closing_open_file(object);
            close(object);
            return error;
        }
    }
    return pin(target.dir, target.name, object);
}

} // namespace ops
