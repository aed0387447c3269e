// Small host helpers for the tests.
#include "harness_internal.h"

#include "lock/lockfile.h"

#include <cctype>
#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

void write_file(const std::string &path, const std::string &content, mode_t mode)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    bool whole = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!whole)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string proc_status_field(pid_t pid, const std::string &field)
{
    return status_field("/proc/" + std::to_string(pid) + "/status", field);
}

bool in_system_call(pid_t pid, long number)
{
    // The call's number first; "running" or "-1 ..." outside any call.
    std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
    return !call.empty() && std::isdigit(static_cast<unsigned char>(call[0])) && std::atol(call.c_str()) == number;
}

std::string status_field(const std::string &status_path, const std::string &field)
{
    std::ifstream in(status_path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            std::string value = line.substr(field.size() + 1);
            size_t start = value.find_first_not_of(" \t");
            size_t end = value.find_last_not_of(" \t");
            return start == std::string::npos ? "" : value.substr(start, end - start + 1);
        }
    }
    return {};
}

std::string run_command(const std::string &command, int *status)
{
    FILE *pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[4096];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    int result = pipe ? pclose(pipe) : -1;
    if (status)
        *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

std::string lock_file_for(const std::string &mountpoint)
{
    char resolved[PATH_MAX];
    char path[lock_path_size] = {};
    lock_file_path(realpath(mountpoint.c_str(), resolved) ? resolved : mountpoint.c_str(), path);
    return path;
}

bool lock_file_free(const std::string &mountpoint)
{
    int fd = ::open(lock_file_for(mountpoint).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

bool release_lock_file(const std::string &mountpoint)
{
    std::string lock = lock_file_for(mountpoint);
    if (::rename(lock.c_str(), (lock + ".gone").c_str()) != 0)
        return false;
    ::unlink((lock + ".gone").c_str());
    return true;
}

std::map<int, std::string> descriptors_of(pid_t pid)
{
    std::map<int, std::string> descriptors;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fd_dir.c_str());
    while (dirent *e = dir ? readdir(dir) : nullptr) {
        char target[PATH_MAX + 1] = {};
        if (e->d_name[0] != '.' && readlink((fd_dir + "/" + e->d_name).c_str(), target, PATH_MAX) > 0)
            descriptors[std::atoi(e->d_name)] = target;
    }
    if (dir)
        closedir(dir);
    return descriptors;
}

bool watches_file(pid_t pid, const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    // As the kernel writes a watch: the inode in hex, then the device in its
    // own numbering (the minor number in the low 20 bits).
    char watch[64];
    std::snprintf(watch, sizeof watch, " ino:%lx sdev:%lx ", static_cast<unsigned long>(st.st_ino),
                  (static_cast<unsigned long>(major(st.st_dev)) << 20) | minor(st.st_dev));
    std::string info_dir = "/proc/" + std::to_string(pid) + "/fdinfo";
    bool found = false;
    DIR *dir = opendir(info_dir.c_str());
    while (dirent *e = !found && dir ? readdir(dir) : nullptr)
        found = e->d_name[0] != '.' && read_file(info_dir + "/" + e->d_name).find(watch) != std::string::npos;
    if (dir)
        closedir(dir);
    return found;
}

int errno_of(int result)
{
    return result == -1 ? errno : 0;
}

std::string record_lock_trouble(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0)
        return "cannot open " + path + ": " + std::strerror(errno);
    int result = lock_whole(fd, true, false);
    std::string trouble = result == 0 ? "" : std::string("record locks fail: ") + std::strerror(errno) +
                                                 " (is the lock helper ulockmgr_server on PATH?)";
    ::close(fd);
    return trouble;
}

int lock_whole(int fd, bool record, bool wait)
{
    if (!record)
        return flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return fcntl(fd, wait ? F_SETLKW : F_SETLK, &whole);
}

bool passthrough_expected()
{
    utsname system{};
    int major = 0, minor = 0;
    if (!config.passthrough || uname(&system) != 0 || std::sscanf(system.release, "%d.%d", &major, &minor) != 2 ||
        major * 1000 + minor < 6009)
        return false;
    if (::access("/proc/config.gz", R_OK) != 0)
        return true;
    return run_command("zcat /proc/config.gz | grep -c '^CONFIG_FUSE_PASSTHROUGH=y'") == "1\n";
}

std::string attach_loop(const std::string &image, int mib, int &held, std::string &why)
{
    held = -1;
    struct stat st;
    if (::stat(image.c_str(), &st) != 0) {
        int made = ::open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        bool sized = made >= 0 && ftruncate(made, off_t{mib} << 20) == 0;
        if (made >= 0)
            ::close(made);
        if (!sized) {
            why = "cannot make " + image;
            return {};
        }
    }
    int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        why = "no loop devices here";
        return {};
    }
    why = "no free loop device";
    std::string attached;
    // Another group may take the device between the ask and the use.
    for (int round = 0; round < 5 && attached.empty(); ++round) {
        int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0)
            break;
        std::string device = "/dev/loop" + std::to_string(number);
        ::mknod(device.c_str(), S_IFBLK | 0600, makedev(7, static_cast<unsigned>(number)));
        int loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC), file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        loop_config config{};
        config.fd = static_cast<uint32_t>(file);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (loop >= 0 && file >= 0 && ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
            attached = device;
            held = loop;
        } else if (loop >= 0) {
            ::close(loop);
        }
        if (file >= 0)
            ::close(file);
    }
    ::close(control);
    if (!attached.empty())
        why.clear();
    return attached;
}

std::string mount_image(const std::string &type, const std::string &image, const std::string &point, int mib,
                        bool make)
{
    if (make) {
        const std::string tool = "mkfs." + type, force = type == "ext4" ? " -F" : " -f";
        if (run_command("command -v " + tool).empty())
            return tool + " is missing";
        int made = ::open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (made < 0 || ftruncate(made, off_t{mib} << 20) != 0)
            return "cannot make " + image;
        ::close(made);
        int status = -1;
        std::string out = run_command(tool + " -q" + force + " " + image + " 2>&1", &status);
        if (status != 0)
            return tool + " failed: " + out;
    }
    ::mkdir(point.c_str(), 0755);
    int loop = -1;
    std::string why;
    std::string device = attach_loop(image, mib, loop, why);
    if (device.empty())
        return why;
    why = mount(device.c_str(), point.c_str(), type.c_str(), 0, nullptr) == 0
              ? ""
              : "cannot mount " + type + ": " + std::strerror(errno);
    ::close(loop);
    return why;
}

namespace {

// The pids controller's hierarchy: a cgroup v1 mount of its own, or the
// unified one where the controller is enabled there.
std::string pids_hierarchy()
{
    std::string unified;
    std::istringstream mounts(read_file("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string field, point, type, source, options;
        for (int i = 0; i < 5 && fields >> field; ++i)
            point = field;
        while (fields >> field && field != "-") {
        }
        fields >> type >> source >> options;
        if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos)
            return point;
        if (type == "cgroup2" && (" " + read_file(point + "/cgroup.controllers")).find(" pids") != std::string::npos)
            unified = point;
    }
    return unified;
}

} // namespace

pids_cgroup::pids_cgroup(int max)
{
    std::string hierarchy = pids_hierarchy();
    if (hierarchy.empty()) {
        why_ = "no pids controller is mounted";
        return;
    }
    std::string dir = hierarchy + "/nbf-test-" + std::to_string(getpid()) + "-" + std::to_string(max);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        why_ = "cannot make " + dir + ": " + std::strerror(errno);
        return;
    }
    std::ofstream(dir + "/pids.max") << max;
    path_ = dir;
}

pids_cgroup::~pids_cgroup()
{
    if (path_.empty())
        return;
    // Only what the test started is in it: its server, the lock helpers.
    bool removed = wait_until([&] {
        std::istringstream left(read_file(path_ + "/cgroup.procs"));
        pid_t pid;
        bool any = false;
        while (left >> pid) {
            kill(pid, SIGKILL);
            any = true;
        }
        return !any && ::rmdir(path_.c_str()) == 0;
    });
    EXPECT_TRUE(removed) << "the cgroup " << path_ << " could not be removed";
}

bool on_root_file_system(const std::string &path)
{
    struct stat root, st;
    return ::stat("/", &root) == 0 && ::lstat(path.c_str(), &st) == 0 && st.st_dev == root.st_dev;
}
