// Reads and writes of open files. A write answers what the host took: a
// short count where the host took part of it and then failed (a full
// disk), the error only where it took nothing, as the host answers its own
// writers; only the kernel's write-back of its cached pages, which takes no
// count, hears of a part as the error. A read that meets an error after
// part of the data (a disk's bad block) answers that part, and the error
// comes with the next read, where the kernel hands the reply to the reader
// as it is: reads of opens it serves without its cache, and O_DIRECT reads.
// Everywhere else the kernel fills its cache from the reply and takes a
// short one as the end of the file (and keeps that size for a while), so
// there a read returns the whole count, what there is up to the end of the
// file, or the error: a host read that stops short is continued, and the
// kernel, on an error, asks again page by page, reaching the same part.
// Files that cannot be read or written at a position (some pseudo files)
// are read and written where they stand, as the host would.
#include "ops/host/identity.h"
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

// What a transfer moved, and the error that stopped it (0 where it was
// whole, or reached the end of the file).
struct transfer {
    size_t done = 0;
    int error = 0;
};

// The handler's answer: the count, or the error where nothing moved or
// where part of the count is not to be answered.
ssize_t answer(const transfer &t, bool part_answers)
{
    if (t.error != 0 && (t.done == 0 || !part_answers))
        return -t.error;
    return static_cast<ssize_t>(t.done);
}

// Whether the kernel hands a read's reply to the reader as it is. Its
// direct path (an open it serves without its cache, an O_DIRECT read) names
// the reader's lock owner in the request; the reads that fill its cache
// (read-ahead, a page at a time, mappings, splices) name none, whatever the
// open's flags.
bool read_reaches_reader(const fuse_file_info *fi)
{
    return fi->lock_owner != 0;
}

// Whether a write may answer part of its count: the kernel's write-back of
// cached pages (from a shared mapping) takes only success or an error, and
// would count a part as the whole.
bool write_answers_part(const fuse_file_info *fi)
{
    return !fi->writepage;
}

// Reads into buffer up to size bytes at offset (where the file stands for
// one that has no positions), until the end of the file or an error.
transfer read_whole(int fd, char *buffer, size_t size, off_t offset)
{
    transfer t;
    bool positional = true;
    while (t.done < size) {
        ssize_t n = positional ? pread(fd, buffer + t.done, size - t.done, offset + static_cast<off_t>(t.done))
                               : ::read(fd, buffer + t.done, size - t.done);
        if (n > 0) {
            t.done += static_cast<size_t>(n);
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
        if (errno == EAGAIN && t.done > 0)
            break;
        t.error = errno;
        break;
    }
    return t;
}

// Writes size bytes at offset (where the file stands for one that has no
// positions), until all are written or the host refuses the rest.
transfer write_whole(int fd, const char *buffer, size_t size, off_t offset)
{
    transfer t;
    bool positional = true;
    while (t.done < size) {
        ssize_t n = positional ? pwrite(fd, buffer + t.done, size - t.done, offset + static_cast<off_t>(t.done))
                               : ::write(fd, buffer + t.done, size - t.done);
        if (n > 0) {
            t.done += static_cast<size_t>(n);
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1 && errno == ESPIPE && positional) {
            positional = false;
            continue;
        }
        t.error = n == 0 ? EIO : errno;
        break;
    }
    return t;
}

// Splices up to size bytes of fd at offset into the thread's pipe, until
// the end of the file or an error; EINVAL with nothing done where the file
// cannot be spliced.
transfer splice_whole(int fd, size_t size, off_t offset)
{
    read_pipe &p = thread_pipe;
    transfer t;
    bool positional = true;
    while (t.done < size) {
        loff_t at = offset + static_cast<off_t>(t.done);
        ssize_t n = splice(fd, positional ? &at : nullptr, p.ends[1], nullptr, size - t.done,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            t.done += static_cast<size_t>(n);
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
        if (errno == EAGAIN && t.done > 0)
            break;
        t.error = errno;
        break;
    }
    return t;
}

} // namespace

void release_read_pipe()
{
    thread_pipe.close_ends();
}

int read(const char *, char *buffer, size_t size, off_t offset, fuse_file_info *fi)
{
    return static_cast<int>(answer(read_whole(file_descriptor(fi), buffer, size, offset), read_reaches_reader(fi)));
}

int write(const char *, const char *buffer, size_t size, off_t offset, fuse_file_info *fi)
{
    if (int cleared = clear_set_id_for_writer(file_descriptor(fi)); cleared < 0)
        return cleared;
    return static_cast<int>(answer(write_whole(file_descriptor(fi), buffer, size, offset), write_answers_part(fi)));
}

int read_buf(const char *, fuse_bufvec **result, size_t size, off_t offset, fuse_file_info *fi)
{
    // The library frees the vector, and a buffer in memory, after replying.
    auto *vector = static_cast<fuse_bufvec *>(std::malloc(sizeof(fuse_bufvec)));
    if (!vector)
        return -ENOMEM;
    *vector = FUSE_BUFVEC_INIT(0);
    int fd = file_descriptor(fi);
    bool part_answers = read_reaches_reader(fi);
    ssize_t got = -EINVAL;
    if (thread_pipe.ready_for(size)) {
        transfer spliced = splice_whole(fd, size, offset);
        got = answer(spliced, part_answers);
        // Data not answered goes with the pipe.
        if (got < 0 && spliced.done > 0)
            thread_pipe.close_ends();
    }
    if (got >= 0) {
        vector->buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_RETRY);
        vector->buf[0].fd = thread_pipe.ends[0];
    } else if (got == -EINVAL) {
        // A file that cannot be spliced, or no pipe to splice into.
        void *memory = std::malloc(size ? size : 1);
        got = memory ? answer(read_whole(fd, static_cast<char *>(memory), size, offset), part_answers) : -ENOMEM;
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
        return static_cast<int>(answer(write_whole(fd, static_cast<const char *>(first.mem) + source->off, size, offset),
                                       write_answers_part(fi)));
    // Data still in the kernel's pipe goes on to the host file by splicing,
    // as far as it will. The library's copy answers the count the host took
    // where it took any, and leaves the error it met in errno; the library
    // empties the pipe of what the copy left.
    fuse_bufvec destination = FUSE_BUFVEC_INIT(size);
    destination.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK | FUSE_BUF_FD_RETRY);
    destination.buf[0].fd = fd;
    destination.buf[0].pos = offset;
    errno = 0;
    ssize_t written = fuse_buf_copy(&destination, source, FUSE_BUF_SPLICE_NONBLOCK);
    if (written < 0)
        return static_cast<int>(written);
    transfer t{static_cast<size_t>(written), static_cast<size_t>(written) < size ? (errno ? errno : EIO) : 0};
    return static_cast<int>(answer(t, write_answers_part(fi)));
}

} // namespace ops
