// One run of the program under test, and waiting for processes.
#include "harness_internal.h"

#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Each pointer points into a string's own buffer, so the vector of strings must outlive the result
// and must not grow meanwhile; the trailing nullptr ends the list as execve expects for both argv
// and the environment.
std::vector<char *> c_strings(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    for (auto &s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

// Builds argv and the environment, opens the child's descriptors, then forks; the child points
// stdin and stdout at /dev/null and stderr at stderr_path, joins the cgroup, drops capabilities,
// limits descriptors and execs, exiting 126 if the cgroup write fails and 127 if execve fails.
server::server(const std::vector<std::string> &args, const start_options &options,
               const std::string &stderr_path)
    : stderr_path_(stderr_path)
{
    // Everything the child needs is built before fork: the test process has
    // threads, so the child may only make system calls.
    std::vector<std::string> argv_strings;
    // For a daemon launch the launcher is what gets executed and the program becomes its first
    // argument; an empty launcher_path falls back to config.launcher.
    if (options.how == launch::daemon)
        argv_strings.push_back(options.launcher_path.empty() ? config.launcher : options.launcher_path);
    argv_strings.push_back(config.program);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());

    std::vector<std::string> env_strings;
    bool other_user = false;
    // Looks at each "-u" and the argument after it: {"-u", "1000", "/mnt"} sets other_user, {"-u",
    // "0"} does not, and a "-u" in last place is never looked at because i + 1 must stay below the
    // size.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-u" && args[i + 1] != "0")
            other_user = true;
    // An inherited PROCESS_CHECK_CALLER is dropped, so only the launch mode below decides whether
    // the child sees one.
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("PROCESS_CHECK_CALLER=", 0) == 0)
            continue;
        // With prefix "/t", "PATH=/usr/bin" becomes "PATH=/t:/usr/bin"; 5 is the length of
        // "PATH=".
        if (!options.path_prefix.empty() && entry.rfind("PATH=", 0) == 0)
            entry.insert(5, options.path_prefix + ":");
        // Leak checking needs to trace the process, which a process that
        // changed its ids may not do.
        if (other_user && entry.rfind("ASAN_OPTIONS=", 0) == 0)
            continue;
        env_strings.push_back(entry);
    }
    if (other_user)
        env_strings.push_back("ASAN_OPTIONS=detect_leaks=0");
    // The "<empty>" marker gives the variable an empty value, because substr(7) skips all seven
    // characters of the marker; an unaccepted launch with no caller_code leaves the variable out.
    if (options.how == launch::accepted_code)
        env_strings.push_back("PROCESS_CHECK_CALLER=qv");
    else if (options.how == launch::unaccepted && !options.caller_code.empty())
        env_strings.push_back("PROCESS_CHECK_CALLER=" + options.caller_code.substr(options.caller_code == "<empty>" ? 7 : 0));

    auto argv_c = c_strings(argv_strings);
    auto env_c = c_strings(env_strings);
    // Every descriptor is opened close-on-exec, and the copies that dup2 puts on 0 to 2 do not
    // carry that flag, so after execve the child holds only its three standard streams.
    int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // -1 means the child stays in the test's cgroup.
    int cgroup = options.cgroup.empty() ? -1 : ::open((options.cgroup + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);

    child_ = fork();
    if (child_ == 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        // "0" moves the writer itself.
        if (cgroup >= 0 && ::write(cgroup, "0", 1) != 1)
            _exit(126);
        for (int cap : options.drop_capabilities)
            prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
        // A descriptor_limit of 0 keeps the inherited limits; the soft limit defaults to the hard
        // one, so limit 64 with soft 0 gives {64, 64} and soft 16 gives {16, 64}.
        if (options.descriptor_limit > 0) {
            rlimit limit = {static_cast<rlim_t>(options.descriptor_soft_limit ? options.descriptor_soft_limit
                                                                              : options.descriptor_limit),
                            static_cast<rlim_t>(options.descriptor_limit)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        execve(argv_c[0], argv_c.data(), env_c.data());
        // Reached only when execve failed; 127 is told apart from the 126 of a failed cgroup move.
        _exit(127);
    }
    ::close(err);
    ::close(null);
    if (cgroup >= 0)
        ::close(cgroup);
}

// Only a child not yet reaped is killed, so a finished child is never signalled and its pid is
// never waited on twice.
server::~server()
{
    if (running()) {
        kill(child_, SIGKILL);
        waitpid(child_, nullptr, 0);
    }
}

// status_ is -1 until the child is reaped; the first reap stores the exit code, or 128 plus the
// signal number, so SIGKILL gives 137, and later calls return false without calling waitpid again.
bool server::running()
{
    if (status_ != -1)
        return false;
    int status;
    if (waitpid(child_, &status, WNOHANG) == child_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

// Polls every 5 ms; a mount that appears is handed to the watchdog, so an overrun can abort its
// connection.
bool server::wait_mounted(const std::string &mountpoint, int timeout_ms)
{
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (clock_type::now() < end) {
        if (is_fuse_mount(mountpoint)) {
            watch_mount(mountpoint);
            return true;
        }
        // A server that daemonised has left; its mount may still come.
        if (!running() && status_ != 0)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// On timeout the child is killed, reaped and marked -2; that call and every later one return -1,
// so -1 means the child did not end in time.
int server::wait_exit(int timeout_ms)
{
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
        if (clock_type::now() >= end) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
            status_ = -2;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_ == -2 ? -1 : status_;
}

std::string server::stderr_text() const
{
    return read_file(stderr_path_);
}

// done is tried before the clock is read, so a condition already true returns true even with a
// timeout of 0.
bool wait_until(const std::function<bool()> &done, int timeout_ms)
{
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (done())
            return true;
        if (clock_type::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Only a child of this process can be waited for; -1 means the wait failed or the timeout passed,
// and a reaped status is decoded the same way running() decodes it.
int wait_adopted(pid_t pid, int timeout_ms)
{
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (clock_type::now() < end) {
        int status;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}
