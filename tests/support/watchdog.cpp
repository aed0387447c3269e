// The watchdog: a test that overran its time gets its FUSE connections
// aborted, so that whatever waits on them gets ENOTCONN instead of hanging.
#include "harness_internal.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

// Nothing happens when no connection is found for the mountpoint or the abort file cannot be
// opened.
void abort_connection(const std::string &mountpoint)
{
    std::string connection = connection_of(mountpoint);
    if (connection.empty())
        return;
    int fd = ::open(("/sys/fs/fuse/connections/" + connection + "/abort").c_str(), O_WRONLY);
    if (fd >= 0) {
        (void)!::write(fd, "1", 1);
        ::close(fd);
    }
}

namespace {

std::mutex &watch_mutex = *new std::mutex;
// time_point::max() means disarmed: now() never reaches it.
clock_type::time_point deadline = clock_type::time_point::max();
std::vector<std::string> &watched_mounts = *new std::vector<std::string>;
std::atomic<bool> watchdog_fired{false};

// Checks every 200 ms, so it can fire up to that long after the deadline; it resets the deadline
// to max, so each arming fires at most once, and watchdog_fired stays set until the next arm or
// disarm.
void watchdog()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> guard(watch_mutex);
        if (clock_type::now() < deadline)
            continue;
        std::lock_guard<std::mutex> no_fork(fork_lock());
        watchdog_fired = true;
        deadline = clock_type::time_point::max();
        std::fprintf(stderr, "harness: test overran its time; aborting its FUSE connections\n");
        for (const auto &mountpoint : watched_mounts)
            abort_connection(mountpoint);
    }
}

} // namespace

void start_watchdog()
{
    std::thread(watchdog).detach();
}

// Starts a test: new deadline, mounts of the previous test forgotten, fired flag cleared.
void arm_watchdog(int seconds)
{
    std::lock_guard<std::mutex> guard(watch_mutex);
    deadline = clock_type::now() + std::chrono::seconds(seconds);
    watched_mounts.clear();
    watchdog_fired = false;
}

// Moves only the deadline, keeping the watched mounts; after the watchdog has fired this sets a
// live deadline again.
void allow_time(int seconds)
{
    std::lock_guard<std::mutex> guard(watch_mutex);
    deadline = clock_type::now() + std::chrono::seconds(seconds);
}

void watch_mount(const std::string &mountpoint)
{
    std::lock_guard<std::mutex> guard(watch_mutex);
    watched_mounts.push_back(mountpoint);
}

// True when the watchdog did not fire since it was armed; the exchange also clears the flag.
bool disarm_watchdog()
{
    std::lock_guard<std::mutex> guard(watch_mutex);
    deadline = clock_type::time_point::max();
    watched_mounts.clear();
    return !watchdog_fired.exchange(false);
}
