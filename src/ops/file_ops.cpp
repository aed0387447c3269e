#include "ops/host/file_systems.h"
#include "ops/host/host_path.h"
#include "ops/host/identity.h"
#include "ops/ops.h"
#include "ops/open/connection.h"
#include "ops/open/kept_pages.h"
#include "ops/open/record_locks.h"
#include "ops/open/shares.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <cerrno>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace ops {

namespace {

// What the file system of an open host file asks of the open.
struct file_system_traits {
    // Its files' sizes say nothing of their content (0, or a page, for a
    // file of any length): the kernel must not cut reads of them at the
    // size it was told, so their opens bypass its cache.
    bool sized_by_reading = false;
    // Its regular files take no notice of O_NONBLOCK, which every host open
    // here carries (so that nothing raced in at the name can make it wait).
    bool ignores_nonblocking = false;
};

file_system_traits traits_of(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return {};
    long type = static_cast<long>(fs.f_type);
    return {pseudo_file_system(type), ignores_nonblocking(type)};
}

// A caller that gave up its request before the handler began (a signal
// while the request waited to be read) is only marked so: the library
// signals the serving thread for interrupts that come later, and a wait
// begun now would outlast the caller's. Whatever may wait looks first.
bool given_up()
{
    return fuse_interrupted() != 0;
}

// The open of path as fd (or its failure) for user, who took a share of
// open files for it.
int opened(const char *path, int fd, fuse_file_info *fi, uid_t user)
{
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0) {
        int error = neg_errno();
        close(fd);
        fd = error;
    }
    // The kernel sends opens of regular files only (it serves FIFOs and
    // devices itself), so something else at the name came after its look:
    // not kept. ESTALE makes the kernel look the name up again and open
    // what the host holds there now.
    if (fd >= 0 && !S_ISREG(st.st_mode)) {
        close(fd);
        fd = -ESTALE;
    }
    if (fd < 0) {
        give_back_open_file(user);
        return fd;
    }
    opened_by(fd, user);
    // An open that truncated changed the content as a write does.
    if ((fi->flags & O_TRUNC) && (st.st_mode & (S_ISUID | S_ISGID)))
        clear_set_id_for_writer(fd);
    file_system_traits traits = traits_of(fd);
    if (traits.sized_by_reading)
        fi->direct_io = 1;
    if (!(fi->flags & O_NONBLOCK) && !traits.ignores_nonblocking) {
        int flags = fcntl(fd, F_GETFL);
        if (flags != -1)
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    fi->fh = static_cast<uint64_t>(static_cast<int64_t>(fd));
    fi->keep_cache = !fi->direct_io && pages_may_stay(path, st);
    attach_open_file(fi, st);
    return 0;
}

// The open flags for the host: those an open(2) takes, for openat2 refuses
// the kernel's own marks (the one of a program being started, say) that
// open(2) quietly drops. O_DIRECT stays with the mount, whose kernel side
// honours it; the host descriptor goes without, because write data arrives
// in the library's request buffer at an address that host direct I/O
// refuses, and the kernel may pass down any size and offset.
constexpr int open_flags = O_ACCMODE | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_APPEND | O_NONBLOCK |
                           O_SYNC | O_DSYNC | FASYNC | O_LARGEFILE | O_DIRECTORY | O_NOFOLLOW |
                           O_NOATIME | O_CLOEXEC | O_TMPFILE;

// Whatever the program starts (the lock manager's helper) inherits none of
// the host files it holds open for others; and no open waits on what it
// finds (a FIFO raced in at the name would hold a serving thread, and a
// caller that cannot always be interrupted, until somebody read it).
int host_flags(const fuse_file_info *fi)
{
    return (fi->flags & open_flags) | O_CLOEXEC | O_NONBLOCK;
}

// What an open asks of the file, as the host checks it: starting a
// program, or reading and writing by its access mode and truncation.
int access_asked(const fuse_file_info *fi)
{
    if (fi->flags & exec_open)
        return may_exec;
    int mode = fi->flags & O_ACCMODE;
    int asked = mode == O_RDONLY ? may_read : mode == O_WRONLY ? may_write : may_read | may_write;
    return (fi->flags & O_TRUNC) ? asked | may_write : asked;
}

} // namespace

uid_t request_user()
{
    const fuse_context *context = served_uid >= 0 ? fuse_get_context() : nullptr;
    return context ? context->uid : geteuid();
}

int create(const char *path, mode_t mode, fuse_file_info *fi)
{
    uid_t user = request_user();
    if (int refused = take_open_file(user); refused != 0)
        return refused;
    return opened(path, open_object(path, host_flags(fi), creation_mode(mode | S_IFREG), access_asked(fi), creation_umask()),
                  fi, user);
}

int open(const char *path, fuse_file_info *fi)
{
    uid_t user = request_user();
    if (int refused = take_open_file(user); refused != 0)
        return refused;
    int fd = open_object(path, host_flags(fi), 0, access_asked(fi));
    // Only a lease on the file makes an open that may not wait fail so: an
    // open that may waits for the lease's holder as on the host, on the
    // object looked at first, which nothing can then swap, where the
    // caller's share of waits allows; else it is answered as one that may
    // not wait.
    if (fd == -EWOULDBLOCK && !(fi->flags & O_NONBLOCK)) {
        if (given_up()) {
            fd = -EINTR;
        } else if (wait_slot slot(user, false); slot.admitted()) {
            release_read_pipe();
            fd = open_object(path, host_flags(fi) & ~O_NONBLOCK, 0, access_asked(fi), 0, true);
        }
    }
    return opened(path, fd, fi, user);
}

int flush(const char *, fuse_file_info *fi)
{
    // Closing a duplicate runs the host's close-time work and reports its
    // errors while the handle itself stays open; a close never fails for
    // want of a descriptor to duplicate into.
    return close_duplicate(file_descriptor(fi));
}

// The kernel sends a file's release only once every read of it is
// answered, and the library reads the host descriptor while it answers;
// the thread sanitizer cannot see that order, and its suppressions name
// this function.
[[gnu::noinline]] static void close_released_descriptor(int fd)
{
    close(fd);
}

int release(const char *, fuse_file_info *fi)
{
    int fd = file_descriptor(fi);
    forget_lock_descriptor(fd);
    detach_open_file(fi);
    closing_open_file(fd);
    close_released_descriptor(fd);
    note_release();
    return 0;
}

int fsync(const char *, int datasync, fuse_file_info *fi)
{
    int fd = file_descriptor(fi);
    return host_status(datasync ? fdatasync(fd) : ::fsync(fd));
}

int lock(const char *, fuse_file_info *fi, int command, struct flock *description)
{
    return record_lock(file_descriptor(fi), command, description, fi->lock_owner, request_user(), given_up,
                       release_read_pipe);
}

int flock(const char *, fuse_file_info *fi, int operation)
{
    int fd = file_descriptor(fi);
    if (operation & (LOCK_NB | LOCK_UN))
        return host_status(::flock(fd, operation));
    // A lock taken at once takes no share; only one held elsewhere makes
    // the caller wait, on a serving thread, where its share allows.
    if (::flock(fd, operation | LOCK_NB) == 0)
        return 0;
    if (errno != EWOULDBLOCK)
        return neg_errno();
    if (given_up())
        return -EINTR;
    wait_slot slot(request_user(), false);
    if (!slot.admitted())
        return -ENOLCK;
    release_read_pipe();
    return host_status(::flock(fd, operation));
}

int fallocate(const char *, int mode, off_t offset, off_t length, fuse_file_info *fi)
{
    if (mode != 0)
        return -EOPNOTSUPP;
    return -posix_fallocate(file_descriptor(fi), offset, length);
}

ssize_t copy_file_range(const char *, fuse_file_info *fi_in, off_t offset_in, const char *,
                        fuse_file_info *fi_out, off_t offset_out, size_t length, int flags)
{
    // Explicit offsets leave both descriptors' positions where they were.
    loff_t in = offset_in;
    loff_t out = offset_out;
    ssize_t count = ::copy_file_range(file_descriptor(fi_in), &in, file_descriptor(fi_out), &out,
                                      length, static_cast<unsigned int>(flags));
    return count == -1 ? neg_errno() : count;
}

off_t lseek(const char *, off_t offset, int whence, fuse_file_info *fi)
{
    off_t position = ::lseek(file_descriptor(fi), offset, whence);
    return position == -1 ? neg_errno() : position;
}

} // namespace ops
