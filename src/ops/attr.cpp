#include "ops/host/host_path.h"
#include "ops/host/identity.h"
#include "ops/host/inode_numbers.h"
#include "ops/ops.h"

#include <sys/stat.h>

namespace ops {

int getattr(const char *path, struct stat *st, fuse_file_info *fi)
{
    // An open file answers from its descriptor, even when its name is gone;
    // a path never follows a final symbolic link.
    int result = fi ? host_status(fstat(file_descriptor(fi), st))
                    : in_parent(path, in_dir::look, [st](int dir, const char *name) {
                          return fstatat(dir, name, st, at_flags(name, AT_SYMLINK_NOFOLLOW));
                      });
    if (result == 0)
        st->st_ino = shown_inode(st->st_dev, st->st_ino);
    // The library asks whether a hidden name is free before it hides an
    // open file there.
    if (result == -ENOENT)
        note_free_hidden_name(path);
    return result;
}

} // namespace ops
