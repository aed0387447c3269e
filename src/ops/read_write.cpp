// Reads and writes of open files. The kernel takes a read that returns
// less than it asked for as the end of the file (and keeps that size for
// a while), so a read returns the whole count, what there is up to the end
// of the file, or an error, never a short count in between: a host read
// that stops short is continued, and an error after part of the data (a
// disk's bad block) is the read's error. A write writes the whole count or
// fails with the error. Files that cannot be read or written at a position
// (some pseudo files) are read and written where they stand, as the host
// would.
#include "ops/identity.h"
#include "ops/ops.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace ops {

namespace {

// Per worker thread: the pipe a read's data is spliced into from the host
// file, the whole count before anything is answered, from which the
// library moves it on to the kernel without a copy.
struct read_pipe {
    int ends[2] = {-1, -1};
    size_t room = 0;

    ~read_pipe() { close_ends(); }
    void close_ends()
    {
        for (int &end : ends)
            if (end >= 0)
                close(end);
        ends[0] = ends[1] = -1;
        room = 0;
    }
    // Empty and with room for size bytes from any offset; false where the
    // system grants no such pipe. A pipe holds the file's pages one to a
    // slot, and size bytes that start inside a page take a slot more than
    // size fills.
    bool ready_for(size_t size)
    {
        int queued = 0;
        if (ends[0] >= 0 && (ioctl(ends[0], FIONREAD, &queued) != 0 || queued != 0))
            close_ends();
        if (ends[0] < 0 && pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        size_t needed = size + static_cast<size_t>(sysconf(_SC_PAGESIZE));
        if (room < needed) {
            int granted = fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(needed));
            if (granted < 0)
                return false;
            room = static_cast<size_t>(granted);
        }
        return true;
    }
};

thread_local read_pipe thread_pipe;

// Reads into buffer up to size bytes at offset (where the file stands for
// one that has no positions): the count, short only at the end of the
// file, or minus errno.
ssize_t read_whole(int fd, char *buffer, size_t size, off_t offset)
{
    size_t done = 0;
    bool positional = true;
    while (done < size) {
        ssize_t n = positional ? pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done))
                               : ::read(fd, buffer + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == ESPIPE && positional) {
            positional = false;
            continue;
        }
        // Nothing more for now from a file opened not to wait: what came.
        if (errno == EAGAIN && done > 0)
            break;
        return -errno;
    }
    return static_cast<ssize_t>(done);
}

// Writes size bytes at offset (where the file stands for one that has no
// positions): size, or minus errno.
ssize_t write_whole(int fd, const char *buffer, size_t size, off_t offset)
{
    size_t done = 0;
    bool positional = true;
    while (done < size) {
        ssize_t n = positional ? pwrite(fd, buffer + done, size - done, offset + static_cast<off_t>(done))
                               : ::write(fd, buffer + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1 && errno == ESPIPE && positional) {
            positional = false;
            continue;
        }
        return n == 0 ? -EIO : -errno;
    }
    return static_cast<ssize_t>(size);
}

// Splices up to size bytes of fd at offset into the thread's pipe: the
// count (short only at the end of the file), minus errno, or -EINVAL where
// the file cannot be spliced and nothing was.
ssize_t splice_whole(int fd, size_t size, off_t offset)
{
    read_pipe &p = thread_pipe;
    size_t done = 0;
    bool positional = true;
    while (done < size) {
        loff_t at = offset + static_cast<off_t>(done);
        ssize_t n = splice(fd, positional ? &at : nullptr, p.ends[1], nullptr, size - done, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        if (errno == ESPIPE && positional) {
            positional = false;
            continue;
        }
        if (errno == EAGAIN && done > 0)
            break;
        int error = errno;
        // Part of the data is in the pipe: it goes with the pipe.
        if (done > 0)
            p.close_ends();
        return done > 0 || error != EINVAL ? -error : -EINVAL;
    }
    return static_cast<ssize_t>(done);
}

} // namespace

void release_read_pipe()
{
    thread_pipe.close_ends();
}

int read(const char *, char *buffer, size_t size, off_t offset, fuse_file_info *fi)
{
    return static_cast<int>(read_whole(file_descriptor(fi), buffer, size, offset));
}

int write(const char *, const char *buffer, size_t size, off_t offset, fuse_file_info *fi)
{
    if (int cleared = clear_set_id_for_writer(file_descriptor(fi)); cleared < 0)
        return cleared;
    return static_cast<int>(write_whole(file_descriptor(fi), buffer, size, offset));
}

int read_buf(const char *, fuse_bufvec **result, size_t size, off_t offset, fuse_file_info *fi)
{
    // The library frees the vector, and a buffer in memory, after replying.
    auto *vector = static_cast<fuse_bufvec *>(std::malloc(sizeof(fuse_bufvec)));
    if (!vector)
        return -ENOMEM;
    *vector = FUSE_BUFVEC_INIT(0);
    int fd = file_descriptor(fi);
    ssize_t got = thread_pipe.ready_for(size) ? splice_whole(fd, size, offset) : -EINVAL;
    if (got >= 0) {
        vector->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_RETRY);
        vector->buf[0].fd = thread_pipe.ends[0];
    } else if (got == -EINVAL) {
        // A file that cannot be spliced, or no pipe to splice into.
        void *memory = std::malloc(size ? size : 1);
        got = memory ? read_whole(fd, static_cast<char *>(memory), size, offset) : -ENOMEM;
        vector->buf[0].mem = memory;
        if (got < 0)
            std::free(memory);
    }
    if (got < 0) {
        std::free(vector);
        return static_cast<int>(got);
    }
    vector->buf[0].size = static_cast<size_t>(got);
    *result = vector;
    return 0;
}

int write_buf(const char *, fuse_bufvec *source, off_t offset, fuse_file_info *fi)
{
    int fd = file_descriptor(fi);
    if (int cleared = clear_set_id_for_writer(fd); cleared < 0)
        return cleared;
    size_t size = fuse_buf_size(source);
    const fuse_buf &first = source->buf[source->idx];
    if (source->count - source->idx == 1 && !(first.flags & FUSE_BUF_IS_FD))
        return static_cast<int>(write_whole(fd, static_cast<const char *>(first.mem) + source->off, size, offset));
    // Data still in the kernel's pipe goes on to the host file by splicing,
    // as far as it will.
    fuse_bufvec destination = FUSE_BUFVEC_INIT(size);
    destination.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
    destination.buf[0].fd = fd;
    destination.buf[0].pos = offset;
    ssize_t written = fuse_buf_copy(&destination, source, FUSE_BUF_SPLICE_NONBLOCK);
    return static_cast<int>(written >= 0 && static_cast<size_t>(written) < size ? -EIO : written);
}

} // namespace ops
