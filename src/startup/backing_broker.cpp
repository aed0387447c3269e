#include "startup/backing_broker.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_set>

namespace {

// Linux 6.9; older release headers lack them.
struct fuse_backing_map {
    int32_t fd;
    uint32_t flags;
    uint64_t padding;
};
constexpr unsigned long backing_open_ioctl = _IOW(229, 1, fuse_backing_map);
constexpr unsigned long backing_close_ioctl = _IOW(229, 2, uint32_t);

// The served user's ids and groups, with the right to register kept across
// the change of user and every other capability gone: the kernel keeps
// these credentials for the registered files' I/O.
bool take_served_identity(uid_t uid, gid_t gid)
{
    const gid_t groups[1] = {gid};
    if (setgroups(1, groups) != 0 || setresgid(gid, gid, gid) != 0 ||
        prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setresuid(uid, uid, uid) != 0)
        return false;
    uint32_t kept = 1u << CAP_SYS_ADMIN;
    if (uid == 0)
        kept |= 1u << CAP_FSETID;
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    data[0].effective = data[0].permitted = kept;
    return syscall(SYS_capset, &header, data) == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

std::unordered_set<int32_t> &held_ids = *new std::unordered_set<int32_t>;

int32_t register_file(int device, int fd)
{
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || flags == -1)
        return -errno;
    if (!S_ISREG(st.st_mode) || (flags & O_PATH))
        return -EINVAL;
    if (held_ids.size() >= max_backing_ids)
        return -ENFILE;
    fuse_backing_map map = {fd, 0, 0};
    int id = ioctl(device, backing_open_ioctl, &map);
    if (id <= 0)
        return id == 0 ? -EIO : -errno;
    held_ids.insert(id);
    return id;
}

int32_t release_file(int device, int32_t id)
{
    if (held_ids.erase(id) == 0)
        return -ENOENT;
    uint32_t value = static_cast<uint32_t>(id);
    return ioctl(device, backing_close_ioctl, &value) == 0 ? 0 : -errno;
}

// One request: its message, the socket to answer on (first of the
// descriptors that came with it) and the file to register (second); any
// others are closed. Zero when the server went.
ssize_t receive(int channel, backing_message &message, int &answer, int &fd)
{
    char control[CMSG_SPACE(4 * sizeof(int))];
    iovec part = {&message, sizeof message};
    msghdr header = {};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = recvmsg(channel, &header, MSG_CMSG_CLOEXEC)) == -1 && errno == EINTR) {
    }
    answer = fd = -1;
    for (cmsghdr *c = n > 0 ? CMSG_FIRSTHDR(&header) : nullptr; c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int received;
            std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
            int &slot = answer < 0 ? answer : fd;
            if (slot < 0)
                slot = received;
            else
                close(received);
        }
    }
    if (n > 0 && n != static_cast<ssize_t>(sizeof message))
        message.op = 0;
    return n;
}

// Sends message with the descriptors given (-1: none); false when the peer
// is gone. A signal meanwhile does not end the wait.
bool send_with(int channel, backing_message message, int first, int second)
{
    iovec part = {&message, sizeof message};
    msghdr header = {};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    int fds[2] = {first, second};
    size_t count = first < 0 ? 0 : second < 0 ? 1 : 2;
    char control[CMSG_SPACE(sizeof fds)] = {};
    if (count > 0) {
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
    }
    ssize_t n;
    while ((n = sendmsg(channel, &header, MSG_NOSIGNAL)) == -1 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof message);
}

} // namespace

int32_t ask_backing_broker(int channel, backing_message message, int fd)
{
    int answer[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, answer) != 0)
        return -errno;
    bool sent = send_with(channel, message, answer[1], fd);
    close(answer[1]);
    backing_message reply{};
    ssize_t n = 0;
    if (sent)
        while ((n = recv(answer[0], &reply, sizeof reply, 0)) == -1 && errno == EINTR) {
        }
    close(answer[0]);
    // No answer: the broker closed the request's socket as it ended.
    return n == sizeof reply ? reply.value : -EPIPE;
}

bool tell_backing_broker(int channel, backing_message message)
{
    return send_with(channel, message, -1, -1);
}

void run_backing_broker(int channel, int device, uid_t uid, gid_t gid)
{
    prctl(PR_SET_NAME, "brix-backing", 0, 0, 0);
    if (!take_served_identity(uid, gid))
        _exit(1);
    backing_message message;
    int answer, fd;
    while (receive(channel, message, answer, fd) > 0) {
        int32_t reply = -EINVAL;
        if (message.op == backing_register && fd >= 0)
            reply = register_file(device, fd);
        else if (message.op == backing_release && fd < 0)
            reply = release_file(device, message.value);
        if (fd >= 0)
            close(fd);
        struct stat st;
        if (answer >= 0 && fstat(answer, &st) == 0 && S_ISSOCK(st.st_mode)) {
            backing_message out = {message.op, reply};
            send(answer, &out, sizeof out, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (answer >= 0)
            close(answer);
    }
    // The device goes before the mount does: a copy kept past the server's
    // end would keep the connection alive with nobody serving it.
    close(device);
    _exit(0);
}
