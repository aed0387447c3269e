// Each open file that holds a record lock gets a helper process of its own
// from the lock manager, which detaches and lands on this process: reaped
// here as they end.
#include "harness_internal.h"

#include <cstdlib>
#include <dirent.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Each open file that holds a record lock gets a helper process of its own,
// which detaches and, when the file closes, ends as a child of this process:
// reap those as they come, or a long locking run fills the process table.
// Children that tests wait for are left alone.
void reap_lock_helpers()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> no_fork(fork_lock());
        for (pid_t child : children_of(getpid()))
            if (proc_status_field(child, "State").rfind("Z", 0) == 0 &&
                proc_status_field(child, "Name") == "ulockmgr_server")
                waitpid(child, nullptr, WNOHANG);
    }
}

} // namespace

void start_reaper()
{
    std::thread(reap_lock_helpers).detach();
}

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    while (dirent *task = dir ? readdir(dir) : nullptr) {
        std::istringstream list(read_file(tasks + "/" + task->d_name + "/children"));
        pid_t child;
        while (list >> child)
            children.push_back(child);
    }
    if (dir)
        closedir(dir);
    return children;
}

std::vector<pid_t> descendants_named(pid_t ancestor, const std::string &name)
{
    auto parent_of = [](pid_t pid) {
        std::string field = proc_status_field(pid, "PPid");
        return field.empty() ? pid_t(0) : static_cast<pid_t>(std::atol(field.c_str()));
    };
    // A parent that ended is gone from /proc only after its children have
    // moved on: then the child's parent is read again.
    auto descends = [&](pid_t pid) {
        for (int hops = 0; hops < 64; ++hops) {
            pid_t parent = parent_of(pid);
            if (parent > 1 && parent != ancestor && parent_of(parent) == 0)
                parent = parent_of(pid);
            if (parent == ancestor)
                return true;
            if (parent <= 1)
                return false;
            pid = parent;
        }
        return false;
    };
    std::vector<pid_t> found;
    DIR *dir = opendir("/proc");
    while (dirent *entry = dir ? readdir(dir) : nullptr) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || proc_status_field(pid, "Name") != name ||
            proc_status_field(pid, "State").rfind("Z", 0) == 0)
            continue;
        if (descends(pid))
            found.push_back(pid);
    }
    if (dir)
        closedir(dir);
    return found;
}

pid_t wait_for_descendant(pid_t ancestor, const std::string &name, int timeout_ms)
{
    auto find = [&] {
        for (std::vector<pid_t> generation = {ancestor}; !generation.empty();) {
            std::vector<pid_t> next;
            for (pid_t pid : generation)
                for (pid_t child : children_of(pid)) {
                    if (proc_status_field(child, "Name") == name)
                        return child;
                    next.push_back(child);
                }
            generation = next;
        }
        return pid_t{0};
    };
    pid_t found = 0;
    wait_until([&] { return (found = find()) != 0; }, timeout_ms);
    return found;
}
