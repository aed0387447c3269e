#include "ops/open/open_files.h"

#include "ops/open/hidden_pins.h"
#include "ops/host/host_path.h"
#include "startup/backing_broker.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

namespace ops {

namespace {

struct host_file {
    dev_t device;
    ino_t inode;
    bool operator==(const host_file &) const = default;
};

struct host_file_hash {
    size_t operator()(const host_file &f) const { return std::hash<ino_t>()(f.inode) ^ f.device; }
};

struct open_file {
    unsigned opens = 0;
    int backing_id = 0;    // 0: served without passing through
    bool settled = false;  // false while its first open registers it
    bool kept = false;     // kept under a hidden name
};

// Held only while the table changes: registering a file (a reopen on the
// host and a round trip to the broker) happens outside it, and only the
// later opens of that same file wait for its outcome. As many entries as
// host files open through the mount.
std::mutex &table_lock = *new std::mutex;
std::condition_variable &settled = *new std::condition_variable;
std::unordered_map<host_file, open_file, host_file_hash> &open_files =
    *new std::unordered_map<host_file, open_file, host_file_hash>;
std::atomic<int> broker{-1};
// A broker that is gone stays gone: nothing more is registered. Its socket
// stays open until the server ends, for other threads may be using it.
std::atomic<bool> broker_gone{false};

// The backing id for fd's file, opened with open_flags, or 0 where it is
// served without. The broker gets a descriptor of its own, never the open's
// (the kernel keeps what it registers for as long as the id lives, and with
// it that open's flock, past its close), with the opener's access and no
// more: a read leaves no trace of a write on the host (no CLOSE_WRITE, no
// copy-up on an overlay, no broken read lease).
int register_file(int fd, int open_flags)
{
    int channel = broker.load();
    if (channel < 0 || broker_gone.load() || (open_flags & exec_open))
        return 0;
    // Not held up by somebody's lease: such a file is served without.
    int own = ::open(fd_path(fd).text, (open_flags & O_ACCMODE) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (own < 0)
        return 0;
    int id = ask_backing_broker(channel, {backing_register, 0}, own);
    close(own);
    if (id == -EPIPE)
        broker_gone = true;
    return id > 0 ? id : 0;
}

} // namespace

void set_backing_broker(int channel)
{
    int previous = broker.exchange(channel);
    if (previous >= 0)
        close(previous);
    broker_gone = false;
}

bool have_backing_broker()
{
    return broker.load() >= 0 && !broker_gone.load();
}

int count_open(int fd, const struct stat &st, int open_flags, bool pass)
{
    if (!S_ISREG(st.st_mode))
        return 0;
    std::unique_lock<std::mutex> hold(table_lock);
    // Elements stay where they are while the table grows; this one stays
    // until this open is released.
    open_file &file = open_files[{st.st_dev, st.st_ino}];
    if (file.opens++ > 0) {
        settled.wait(hold, [&file] { return file.settled; });
        return file.backing_id;
    }
    if (!pass) {
        file.settled = true;
        return 0;
    }
    hold.unlock();
    int id = register_file(fd, open_flags);
    hold.lock();
    file.backing_id = id;
    file.settled = true;
    hold.unlock();
    settled.notify_all();
    return id;
}

void count_release(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    open_file last;
    {
        std::lock_guard<std::mutex> hold(table_lock);
        auto entry = open_files.find({st.st_dev, st.st_ino});
        if (entry == open_files.end() || --entry->second.opens > 0)
            return;
        last = entry->second;
        open_files.erase(entry);
    }
    if (last.kept)
        unpin_file(st.st_dev, st.st_ino);
    int channel = broker.load();
    if (last.backing_id > 0 && channel >= 0 && !tell_backing_broker(channel, {backing_release, last.backing_id}))
        broker_gone = true;
}

bool keep_until_released(const struct stat &st)
{
    std::lock_guard<std::mutex> hold(table_lock);
    auto entry = open_files.find({st.st_dev, st.st_ino});
    if (entry == open_files.end())
        return false;
    entry->second.kept = true;
    return true;
}

} // namespace ops
