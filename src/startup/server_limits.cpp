// How much the server can give its callers: tasks (threads of its own and
// the lock helpers it starts), bounded by its cgroup's pids.max and the
// served user's RLIMIT_NPROC, and descriptors, bounded by its open-file
// limit; and from that each calling user's share.
#include "ops/open/shares.h"
#include "startup/startup.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr unsigned unbounded = ops::share_limits::unbounded;

// A number from a small file, or -1 (a missing file, "max").
long long number_in(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return -1;
    long long value = -1;
    if (std::fscanf(f, "%lld", &value) != 1)
        value = -1;
    std::fclose(f);
    return value;
}

// Where the pids controller is mounted: a cgroup v1 hierarchy of its own,
// or the unified one where it is enabled there.
void pids_mounts(std::string &v1, std::string &v2)
{
    FILE *f = std::fopen("/proc/self/mountinfo", "r");
    if (!f)
        return;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        char point[2048], type[64], options[1024];
        const char *tail = std::strstr(line, " - ");
        if (!tail || std::sscanf(line, "%*s %*s %*s %*s %2047s", point) != 1 ||
            std::sscanf(tail + 3, "%63s %*s %1023s", type, options) != 2)
            continue;
        if (std::strcmp(type, "cgroup") == 0 && (std::strstr(options, ",pids") || std::strncmp(options, "pids", 4) == 0))
            v1 = point;
        else if (std::strcmp(type, "cgroup2") == 0)
            v2 = point;
    }
    std::fclose(f);
}

// Tasks the process's cgroup, and each above it, may still take; unbounded
// where no pids.max bounds them.
unsigned cgroup_room()
{
    std::string v1, v2;
    pids_mounts(v1, v2);
    FILE *f = std::fopen("/proc/self/cgroup", "r");
    if (!f)
        return unbounded;
    std::string dir;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        line[std::strcspn(line, "\n")] = '\0';
        char *controllers = std::strchr(line, ':');
        char *path = controllers ? std::strchr(controllers + 1, ':') : nullptr;
        if (!path)
            continue;
        *path++ = '\0';
        ++controllers;
        bool pids = std::strcmp(controllers, "pids") == 0 || std::strstr(controllers, "pids,") ||
                    std::strstr(controllers, ",pids");
        if (pids && !v1.empty())
            dir = v1 + path;
        else if (*controllers == '\0' && !v2.empty() && dir.empty())
            dir = v2 + path;
    }
    std::fclose(f);
    unsigned room = unbounded;
    while (!dir.empty()) {
        long long max = number_in(dir + "/pids.max"), current = number_in(dir + "/pids.current");
        if (max >= 0 && current >= 0)
            room = std::min<unsigned>(room, static_cast<unsigned>(std::max(0LL, std::min(max - current, 1LL << 30))));
        if (dir == v1 || dir == v2)
            break;
        dir.erase(dir.rfind('/'));
    }
    return room;
}

// Tasks of user on the system, which RLIMIT_NPROC counts.
unsigned tasks_of(uid_t user)
{
    DIR *proc = opendir("/proc");
    if (!proc)
        return 0;
    unsigned tasks = 0;
    while (const dirent *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        FILE *f = std::fopen(("/proc/" + std::string(e->d_name) + "/status").c_str(), "r");
        if (!f)
            continue;
        char line[256];
        long real = -1, threads = 0;
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "Uid:", 4) == 0)
                real = std::strtol(line + 4, nullptr, 10);
            else if (std::strncmp(line, "Threads:", 8) == 0)
                threads = std::strtol(line + 8, nullptr, 10);
        }
        std::fclose(f);
        if (real == static_cast<long>(user))
            tasks += static_cast<unsigned>(threads);
    }
    closedir(proc);
    return tasks;
}

unsigned descriptors_open()
{
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
        return 0;
    unsigned count = 0;
    while (const dirent *e = readdir(fds))
        count += e->d_name[0] != '.';
    closedir(fds);
    return count > 0 ? count - 1 : 0;  // not the listing's own
}

unsigned given_or(long given, unsigned derived)
{
    return given >= 0 ? static_cast<unsigned>(given) : derived;
}

} // namespace

unsigned task_room(const startup_state &st)
{
    unsigned room = cgroup_room();
    rlimit tasks;
    // Root's processes are not counted against it.
    if (st.uid != 0 && getrlimit(RLIMIT_NPROC, &tasks) == 0 && tasks.rlim_cur != RLIM_INFINITY) {
        rlim_t used = tasks_of(static_cast<uid_t>(st.uid));
        room = std::min<unsigned>(room, static_cast<unsigned>(std::min<rlim_t>(
                                            tasks.rlim_cur > used ? tasks.rlim_cur - used : 0, 1u << 30)));
    }
    if (room != unbounded)
        return room;
    // Bounded by nothing of its own: what a service manager gives a
    // service by default, 15 % of the system's task limit.
    long long system = std::min(number_in("/proc/sys/kernel/pid_max"), number_in("/proc/sys/kernel/threads-max"));
    return system > 0 ? static_cast<unsigned>(std::min(system, 1LL << 30) * 15 / 100) : 4096;
}

unsigned default_pool_threads(unsigned tasks)
{
    return std::max(2u, tasks / 2);
}

void settle_user_shares(const startup_state &st, unsigned tasks, unsigned pool_threads)
{
    ops::share_limits limits;
    limits.tasks = tasks;
    // The pool's threads and the lock helpers' tasks share the tasks the
    // server may start: half of them at most are counted as the pool's,
    // whatever bounds the pool (a pool grown past that, where the library
    // bounds it by nothing, leaves no room for a helper: ops/open/shares.h).
    unsigned pool = std::min({pool_threads, default_pool_threads(tasks), tasks});
    // Threads that waits never take, for the requests that do not wait:
    // an eighth of the pool, at least eight.
    unsigned reserve = std::max(8u, pool / 8);
    limits.waiting_threads = pool > 2 * reserve ? pool - reserve : pool / 2;
    // The lock manager itself, and the processes it starts for a moment
    // (a shell to start it, two forks for each new helper).
    constexpr unsigned manager_tasks = 4;
    unsigned rest = tasks - pool;
    limits.helper_tasks = rest > manager_tasks ? rest - manager_tasks : 0;
    // Descriptors never taken for open files, waits or helpers: a request's
    // own, its thread's pipes.
    rlimit files;
    unsigned room = 1024;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0)
        room = static_cast<unsigned>(std::min<rlim_t>(files.rlim_cur, 1u << 30));
    unsigned open_now = descriptors_open();
    room = room > open_now ? room - open_now : 0;
    limits.descriptors = room - std::min(32 + 4 * std::min(reserve, 64u), room / 4);
    // One user takes at most three quarters of the waiting threads and of
    // the helpers' tasks (a waiting record lock holds a helper's thread, an
    // owner its process), an eighth of the descriptors for its waits and
    // helpers and three quarters for its open files: the others keep the
    // rest.
    unsigned user_tasks = std::min({limits.waiting_threads / 4 * 3, limits.helper_tasks / 8 * 3,
                                    limits.descriptors / 32});
    limits.user_waits = given_or(st.user_waits, std::max(1u, user_tasks));
    limits.user_lock_helpers = given_or(st.user_lock_helpers, std::max(1u, user_tasks));
    limits.user_open_files = given_or(st.user_open_files, std::max(1u, limits.descriptors / 4 * 3));
    ops::settle_shares(limits);
}
