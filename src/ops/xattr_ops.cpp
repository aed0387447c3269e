#include "ops/host/host_path.h"
#include "ops/ops.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <vector>

namespace ops {

namespace {

// Linux 6.13 has extended-attribute calls relative to a directory, which act
// on a last component as the other *at calls do. Before it, the object is
// opened and reached through its descriptor's link, which costs a walk
// through /proc (2 to 3 us a call here; a write asks for one attribute).
// Callers other than root and the served user, and files kept under a
// hidden name, always take the second way: their checks need the object.
constexpr long sys_setxattrat = 463, sys_getxattrat = 464, sys_listxattrat = 465, sys_removexattrat = 466;

struct xattr_args {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};

std::atomic<bool> no_xattr_at{false};

bool named(const char *name, const char *prefix)
{
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// The host's rules for a caller other than root and the served user: user
// attributes live on regular files and directories and follow their read
// and write rights (in a sticky directory only its owner writes them);
// trusted ones are root's; an access control list is changed by the owner.
auto attribute_rule(const char *name, bool write)
{
    return [=](request_caller &caller, int fd, const struct stat &st) {
        if (named(name, "trusted."))
            return write ? -EPERM : -ENODATA;
        if (named(name, "system.posix_acl_"))
            return write && caller.uid != st.st_uid ? -EPERM : 0;
        if (!named(name, "user."))
            return 0;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            return write ? -EPERM : -ENODATA;
        if (write && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && caller.uid != st.st_uid)
            return -EPERM;
        return caller_may(caller, fd, st, write ? may_write : may_read);
    };
}

// at(dir, name) where the kernel has the calls and no check needs the
// object, else by_link(object link) once check allows; both act on a
// final symbolic link itself.
template <typename Check, typename At, typename ByLink>
int xattr_call(const char *path, Check check, At at, ByLink by_link, bool unchecked = false)
{
    request_caller caller;
    if (!no_xattr_at.load(std::memory_order_relaxed) && (unchecked || !other_caller(caller))) {
        parent_of where(path);
        if (where.dir < 0)
            return where.dir;
        if (where.pinned < 0) {
            int result = static_cast<int>(host_result(at(where.dir, where.name)));
            if (result != -ENOSYS)
                return result;
            no_xattr_at.store(true, std::memory_order_relaxed);
        }
    }
    return on_object(path, O_NOFOLLOW, check, [&](int fd) { return by_link(fd_path(fd).text); });
}

// The names in list[0, length) other than trusted ones, moved together to
// its start; their length.
size_t without_trusted(char *list, size_t length)
{
    size_t kept = 0;
    for (size_t at = 0; at < length;) {
        size_t name_length = std::min(strnlen(list + at, length - at) + 1, length - at);
        if (!named(list + at, "trusted.")) {
            std::memmove(list + kept, list + at, name_length);
            kept += name_length;
        }
        at += name_length;
    }
    return kept;
}

} // namespace

void xattr_by_link_only()
{
    no_xattr_at = true;
}

int setxattr(const char *path, const char *name, const char *value, size_t size, int flags)
{
    return xattr_call(
        path, attribute_rule(name, true),
        [=](int dir, const char *last) {
            xattr_args args = {reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size),
                               static_cast<uint32_t>(flags)};
            return syscall(sys_setxattrat, dir, last, AT_SYMLINK_NOFOLLOW, name, &args, sizeof args);
        },
        [=](const char *object) { return ::setxattr(object, name, value, size, flags); });
}

int getxattr(const char *path, const char *name, char *value, size_t size)
{
    // The kernel reads an object's access control list at every check of a
    // caller's rights, which the host grants anyone who found the object;
    // what the program then does is checked on what it reaches anyway.
    return xattr_call(
        path, attribute_rule(name, false),
        [=](int dir, const char *last) {
            xattr_args args = {reinterpret_cast<uintptr_t>(value), static_cast<uint32_t>(size), 0};
            return syscall(sys_getxattrat, dir, last, AT_SYMLINK_NOFOLLOW, name, &args, sizeof args);
        },
        [=](const char *object) { return ::getxattr(object, name, value, size); }, named(name, "system.posix_acl_"));
}

int listxattr(const char *path, char *list, size_t size)
{
    request_caller caller;
    if (!other_caller(caller))
        return xattr_call(
            path, anyone,
            [=](int dir, const char *last) { return syscall(sys_listxattrat, dir, last, AT_SYMLINK_NOFOLLOW, list, size); },
            [=](const char *object) { return ::listxattr(object, list, size); });
    // The host lists trusted attributes only to a caller with
    // CAP_SYS_ADMIN, which no caller other than root has here; the served
    // user's list is read and given without them.
    return on_object(path, O_NOFOLLOW, anyone, [=](int fd) -> ssize_t {
        fd_path link = fd_path(fd);
        if (size > 0) {
            ssize_t length = ::listxattr(link.text, list, size);
            if (length >= 0)
                return static_cast<ssize_t>(without_trusted(list, static_cast<size_t>(length)));
            if (errno != ERANGE)
                return -1;
        }
        // What the caller is shown may fit where the whole list did not,
        // and its size is what is left of the whole: the whole is read.
        std::vector<char> all;
        ssize_t length;
        int round = 0;
        do {
            length = ::listxattr(link.text, nullptr, 0);
            if (length <= 0)
                return length;
            all.resize(static_cast<size_t>(length));
            length = ::listxattr(link.text, all.data(), all.size());
        } while (length == -1 && errno == ERANGE && ++round < 3);
        if (length == -1)
            return -1;
        size_t kept = without_trusted(all.data(), static_cast<size_t>(length));
        if (size > 0 && kept > size) {
            errno = ERANGE;
            return -1;
        }
        if (size > 0)
            std::memcpy(list, all.data(), kept);
        return static_cast<ssize_t>(kept);
    });
}

int removexattr(const char *path, const char *name)
{
    return xattr_call(
        path, attribute_rule(name, true),
        [=](int dir, const char *last) { return syscall(sys_removexattrat, dir, last, AT_SYMLINK_NOFOLLOW, name); },
        [=](const char *object) { return ::removexattr(object, name); });
}

} // namespace ops
