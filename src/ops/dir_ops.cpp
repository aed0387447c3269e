/*
 * Serves directory opens, reads and releases from host directories. opendir takes one of the
 * caller's open-file shares, opens the host directory and stores a heap dir_handle in fi->fh.
 * readdir resumes at the handle's saved offset and keeps any entry the filler refused, and
 * releasedir closes and frees the handle.
 */
#include "ops/host/host_path.h"
#include "ops/host/inode_numbers.h"
#include "ops/ops.h"
#include "ops/open/shares.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ops {

int opendir(const char *path, fuse_file_info *fi)
{
    uid_t user = request_user();
    if (int refused = take_open_file(user); refused != 0)
        return refused;
    auto *handle = static_cast<dir_handle *>(std::malloc(sizeof(dir_handle)));
    // A failed malloc skips the open and reports -ENOMEM through fd.
    int fd = handle ? open_object(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, 0, may_read) : -ENOMEM;
    struct stat st;
    // The device from fstat fills entries listed without full attributes.
    DIR *stream = fd < 0 || fstat(fd, &st) != 0 ? nullptr : fdopendir(fd);
    if (!stream) {
        int result = fd < 0 ? fd : neg_errno();
        if (fd >= 0)
            close(fd);
        std::free(handle);
        // Every failure returns the share that take_open_file took.
        give_back_open_file(user);
        return result;
    }
    opened_by(fd, user);
    handle->stream = stream;
    handle->entry = nullptr;
    handle->next_offset = 0;
    handle->device = st.st_dev;
    fi->fh = reinterpret_cast<uintptr_t>(handle);
    return 0;
}

int readdir(const char *, void *buffer, fuse_fill_dir_t filler, off_t offset,
            fuse_file_info *fi, bool full_attributes)
{
    dir_handle *d = directory(fi);
    // The library continues at the offset it was last handed; only another
    // offset costs a seek, and drops an entry kept from a refusal.
    if (offset != d->next_offset) {
        seekdir(d->stream, offset);
        d->entry = nullptr;
        d->next_offset = offset;
    }
    if (!d->entry)
        d->entry = ::readdir(d->stream);

    while (d->entry) {
        struct stat st{};
        bool full = full_attributes &&
                    fstatat(dirfd(d->stream), d->entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!full) {
            st = {};
            st.st_dev = d->device;
            st.st_ino = d->entry->d_ino;
            // d_type shifted by 12 gives the file-type bits: DT_DIR (4) becomes 040000, which is
            // S_IFDIR.
            st.st_mode = static_cast<mode_t>(d->entry->d_type) << 12;
        }
        st.st_ino = shown_inode(st.st_dev, st.st_ino);
        // Read after readdir, telldir is the position of the following entry, where the library
        // resumes.
        off_t next_offset = telldir(d->stream);
        if (fill_refused(filler, buffer, d->entry->d_name, &st, next_offset, full))
            return 0;  // entry is kept and offered first next time
        d->next_offset = next_offset;
        d->entry = ::readdir(d->stream);
    }
    return 0;
}

int releasedir(const char *, fuse_file_info *fi)
{
    dir_handle *d = directory(fi);
    // Must run before closedir, which closes the descriptor that dirfd returns.
    closing_open_file(dirfd(d->stream));
    closedir(d->stream);
    std::free(d);
    return 0;
}

} // namespace ops
