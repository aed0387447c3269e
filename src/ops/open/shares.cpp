#include "ops/open/shares.h"

#include "ops/result.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>
#include <unordered_map>

namespace ops {

namespace {

// What a wait costs besides its serving thread: a record lock's thread in
// its owner's helper; descriptors, for the serving thread may keep the
// library's pipe and a record lock keeps a socket to its helper.
constexpr unsigned wait_descriptors = 2, record_wait_descriptors = 3;
// A lock helper: its process, and the socket to it.
constexpr unsigned helper_descriptors = 1;

struct user_share {
    unsigned waits = 0, lock_helpers = 0, open_files = 0;
    bool empty() const { return waits == 0 && lock_helpers == 0 && open_files == 0; }
};

share_limits limits;
// Held only while the counts change; never across a host call.
std::mutex &ledger = *new std::mutex;
std::unordered_map<uid_t, user_share> &users = *new std::unordered_map<uid_t, user_share>;
unsigned waits_now = 0, helper_tasks_used = 0, descriptors_used = 0;
// By descriptor number: 1 + the user an open file or directory was opened
// for, 0 for none. Sized by the open-file limit when serving starts; a
// descriptor beyond it (the limit raised since) is not counted.
uint32_t *opener = nullptr;
size_t opener_size = 0;

// The process's own status, for its count of threads (-1: not looked at),
// and that count when the shares were settled.
int own_status = -1;
unsigned threads_at_start = 0;
// A descriptor number kept for close_duplicate, and what fills it between
// uses.
std::mutex &spare_lock = *new std::mutex;
int spare = -1, placeholder = -1;

// Threads of the process now, or 0 where that cannot be read.
unsigned process_threads()
{
    char text[1024];
    ssize_t n = own_status < 0 ? -1 : pread(own_status, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    // The name may hold anything, but stands last in parentheses; the
    // thread count is the eighteenth field after it.
    const char *at = std::strrchr(text, ')');
    for (int field = 0; at && field < 18; ++field)
        at = std::strchr(at + 1, ' ');
    return at ? static_cast<unsigned>(std::strtoul(at + 1, nullptr, 10)) : 0;
}

bool fits(unsigned used, unsigned cost, unsigned bound)
{
    return bound == share_limits::unbounded || (used <= bound && cost <= bound - used);
}

user_share &share_of(uid_t user)
{
    return users[user];
}

void drop_if_empty(uid_t user)
{
    auto entry = users.find(user);
    if (entry != users.end() && entry->second.empty())
        users.erase(entry);
}

} // namespace

void keep_share_descriptors()
{
    if (own_status < 0)
        own_status = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (placeholder < 0) {
        placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        spare = placeholder < 0 ? -1 : fcntl(placeholder, F_DUPFD_CLOEXEC, 0);
    }
}

void settle_shares(const share_limits &settled)
{
    keep_share_descriptors();
    std::lock_guard<std::mutex> hold(ledger);
    limits = settled;
    // The status opened before the process detached is its parent's: the
    // serving process's own takes its number.
    if (int own = own_status < 0 ? -1 : ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC); own >= 0) {
        dup3(own, own_status, O_CLOEXEC);
        close(own);
    }
    threads_at_start = process_threads();
    rlimit files;
    if (!opener && getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        // Pages of it are only touched as descriptors of that number are.
        opener = static_cast<uint32_t *>(std::calloc(files.rlim_cur, sizeof *opener));
        opener_size = opener ? files.rlim_cur : 0;
    }
}

wait_slot::wait_slot(uid_t user, bool record) : user_(user), record_(record), admitted_(false)
{
    unsigned helper_tasks = record ? 1 : 0;
    unsigned descriptors = record ? record_wait_descriptors : wait_descriptors;
    // Besides the main thread, the pool must keep a thread that is not
    // waiting once this one waits, or nobody would read the request that
    // ends the waits: whatever refused the pool more threads (a task limit
    // set or lowered since, other processes of the served user) and
    // however it serves (one thread, with -s).
    unsigned threads = process_threads();
    std::lock_guard<std::mutex> hold(ledger);
    // Counted before other waits began meanwhile, with the threads that
    // came for them: counted again, now.
    if (own_status >= 0 && threads < waits_now + 3)
        threads = process_threads();
    user_share &share = share_of(user);
    if (share.waits >= limits.user_waits || !fits(waits_now, 1, limits.waiting_threads) ||
        !fits(helper_tasks_used, helper_tasks, limits.helper_tasks) ||
        !fits(descriptors_used, descriptors, limits.descriptors) || (own_status >= 0 && threads < waits_now + 3)) {
        drop_if_empty(user);
        return;
    }
    ++share.waits;
    ++waits_now;
    helper_tasks_used += helper_tasks;
    descriptors_used += descriptors;
    admitted_ = true;
}

wait_slot::~wait_slot()
{
    if (!admitted_)
        return;
    std::lock_guard<std::mutex> hold(ledger);
    --share_of(user_).waits;
    --waits_now;
    helper_tasks_used -= record_ ? 1 : 0;
    descriptors_used -= record_ ? record_wait_descriptors : wait_descriptors;
    drop_if_empty(user_);
}

int take_lock_helper(uid_t user)
{
    // A helper starts as two processes for a moment; a few more threads may
    // come meanwhile.
    constexpr unsigned start_tasks = 2, margin = 4;
    unsigned threads = process_threads();
    unsigned grown = threads > threads_at_start ? threads - threads_at_start : 0;
    std::lock_guard<std::mutex> hold(ledger);
    user_share &share = share_of(user);
    if (share.lock_helpers >= limits.user_lock_helpers || !fits(helper_tasks_used, 1, limits.helper_tasks) ||
        !fits(descriptors_used, helper_descriptors, limits.descriptors) ||
        (own_status >= 0 && !fits(grown + helper_tasks_used, start_tasks + margin, limits.tasks))) {
        drop_if_empty(user);
        return -ENOLCK;
    }
    ++share.lock_helpers;
    ++helper_tasks_used;
    descriptors_used += helper_descriptors;
    return 0;
}

void give_back_lock_helper(uid_t user)
{
    std::lock_guard<std::mutex> hold(ledger);
    --share_of(user).lock_helpers;
    --helper_tasks_used;
    descriptors_used -= helper_descriptors;
    drop_if_empty(user);
}

int take_open_file(uid_t user)
{
    std::lock_guard<std::mutex> hold(ledger);
    user_share &share = share_of(user);
    int refused = share.open_files >= limits.user_open_files              ? -EMFILE
                  : !fits(descriptors_used, 1, limits.descriptors) ? -ENFILE
                                                                    : 0;
    if (refused != 0) {
        drop_if_empty(user);
        return refused;
    }
    ++share.open_files;
    ++descriptors_used;
    return 0;
}

void give_back_open_file(uid_t user)
{
    std::lock_guard<std::mutex> hold(ledger);
    --share_of(user).open_files;
    --descriptors_used;
    drop_if_empty(user);
}

void opened_by(int fd, uid_t user)
{
    {
        std::lock_guard<std::mutex> hold(ledger);
        if (fd >= 0 && static_cast<size_t>(fd) < opener_size) {
            opener[fd] = static_cast<uint32_t>(user) + 1;
            return;
        }
    }
    give_back_open_file(user);
}

void closing_open_file(int fd)
{
    std::lock_guard<std::mutex> hold(ledger);
    if (fd < 0 || static_cast<size_t>(fd) >= opener_size || opener[fd] == 0)
        return;
    uid_t user = static_cast<uid_t>(opener[fd] - 1);
    opener[fd] = 0;
    --share_of(user).open_files;
    --descriptors_used;
    drop_if_empty(user);
}

int close_duplicate(int fd)
{
    int duplicate = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate >= 0)
        return host_status(close(duplicate));
    if (errno != EMFILE)
        return neg_errno();
    // No number free: the file goes into the spare number for a moment and
    // out again, and replacing it there is its close. dup3 reports nothing
    // of that close's work, which the host's close would.
    std::lock_guard<std::mutex> hold(spare_lock);
    if (spare >= 0 && dup3(fd, spare, O_CLOEXEC) == spare)
        dup3(placeholder, spare, O_CLOEXEC);
    return 0;
}

} // namespace ops
