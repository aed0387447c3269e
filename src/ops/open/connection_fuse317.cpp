// libfuse 3.17.1 and later: capabilities are asked for through the
// library's feature flags (setting the old want word as well would make it
// refuse the connection), and an open of a registered host file is
// answered with its backing id, which the library hands to the kernel.
#include "ops/open/connection.h"

#include "ops/open/open_files.h"
#include "ops/ops.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace ops {

namespace {

// Settled by init, before any file is opened.
bool passing_through = false;

} // namespace

bool want_capability(fuse_conn_info *conn, uint64_t capability)
{
    return (conn->capable_ext & capability) && fuse_set_feature_flag(conn, capability);
}

void drop_capability(fuse_conn_info *conn, uint64_t capability)
{
    fuse_unset_feature_flag(conn, capability);
}

bool passthrough_built()
{
    return true;
}

void request_passthrough(fuse_conn_info *conn, fuse_config *)
{
    if (!have_backing_broker() || !want_capability(conn, FUSE_CAP_PASSTHROUGH))
        return;
    passing_through = true;
}

void attach_open_file(fuse_file_info *fi, const struct stat &st)
{
    // Files whose size says nothing of their length are read by the
    // program, to their end.
    // A file with a set-id bit opened for writing is served by the program,
    // whose writes clear the bits as the host would for the writer: the
    // kernel writes a passed-through file with the server's rights, which
    // keep them.
    bool writes_set_id = (fi->flags & O_ACCMODE) != O_RDONLY && (st.st_mode & (S_ISUID | S_ISGID));
    fi->backing_id =
        count_open(file_descriptor(fi), st, fi->flags, passing_through && !fi->direct_io && !writes_set_id);
    if (!passing_through)
        return;
    // The kernel refuses a passed-through open that keeps pages. Where the
    // program serves the file, pages may stay between opens where the open
    // said so, and before each read the kernel compares the host's
    // modification time and size with what it cached.
    fi->keep_cache = fi->backing_id == 0 && fi->keep_cache;
}

void detach_open_file(const fuse_file_info *fi)
{
    count_release(file_descriptor(fi));
}

} // namespace ops
