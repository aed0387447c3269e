#!/usr/bin/env python3
"""Waiting locks of one user beside everybody else's requests, with the
server's tasks capped: one run of a program on its recommended line, served
as root, inside a pids cgroup of its own.

A process of user --user holds an flock and a record lock on a file of its
own on the host; --flock and --record processes of that user then wait for
them through the mount. Meanwhile root and user --other stat and read
through the mount, timed. Then the holder lets go, and the run reports how
long the server's threads, lock helpers, descriptors and tasks take to
come back to where they were before, and whether any process was left in
uninterruptible sleep (D). Every step has a deadline; a mount that stops
answering has its connection aborted, so the run always ends.

Run as root:  bench/waiters.py [--program build/norra-brix-fuse] [--tasks 300]
                               [--flock 400] [--record 400] [--user 1234] [--other 1235]
                               [--extra=ARGUMENT ...]
--tasks 0 runs the server without a cgroup. The figures go to standard
output, one "name: value" a line; memory is proportional (Pss: pages
shared between processes counted in part) unless said to be resident.
"""
import argparse
import ctypes
import fcntl
import os
import shutil
import signal
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYS_FCNTL, SYS_FLOCK = 72, 73
PR_SET_PDEATHSIG, PR_SET_CHILD_SUBREAPER = 1, 36
libc = ctypes.CDLL(None, use_errno=True)


def recommended(program):
    name = os.path.basename(program)
    with open(os.path.join(ROOT, "tools/recommended-options")) as f:
        for line in f:
            fields = line.split()
            if fields and fields[0] == name:
                return fields[1:]
    return []


def pids_hierarchy():
    """Where the pids controller is mounted, and this process's cgroup there."""
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, right = line.split(" - ")
            point = left.split()[4]
            kind, _, options = right.split()[:3]
            if kind == "cgroup" and "pids" in options.split(","):
                return point, own_cgroup(lambda c: "pids" in c.split(","))
            if kind == "cgroup2" and os.path.exists(os.path.join(point, "cgroup.controllers")):
                with open(os.path.join(point, "cgroup.controllers")) as c:
                    if "pids" in c.read().split():
                        return point, own_cgroup(lambda c: c == "")
    return None, None


def own_cgroup(matches):
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if matches(controllers):
                return path
    return "/"


def as_user(uid):
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)


def status_field(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return None


def memory_kib(pid, field="Pss"):
    """Memory of pid: resident (Rss), or with the pages it shares counted
    in part (Pss)."""
    for line in read(f"/proc/{pid}/smaps_rollup").splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def in_call(pid):
    try:
        with open(f"/proc/{pid}/syscall") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return -1


def reap_helpers():
    """Lock helpers that ended land here as zombies, which hold their pids
    (and a task of the cgroup) until reaped: reaped as they come."""
    while True:
        time.sleep(0.02)
        helpers()


def helpers():
    """Lock helpers the server started: they leave their parents and land
    with this process, the nearest subreaper."""
    me = str(os.getpid())
    found = []
    for p in os.listdir("/proc"):
        if p.isdigit() and status_field(p, "PPid") == me and status_field(p, "Name") == "ulockmgr_server":
            if (status_field(p, "State") or "Z").startswith("Z"):
                wait_pid(int(p), 0)
            else:
                found.append(int(p))
    return found


class Run:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="nbf-waiters-", dir="/var/tmp")
        os.chmod(self.work, 0o755)
        self.data = os.path.join(self.work, "data")
        self.mnt = os.path.join(self.work, "mnt")
        os.makedirs(self.data)
        os.makedirs(self.mnt)
        os.chmod(self.data, 0o755)
        self.file = os.path.join(self.data, "theirs")
        with open(self.file, "w") as f:
            f.write("x")
        os.chown(self.file, args.user, args.user)
        self.other = os.path.join(self.data, "other")
        with open(self.other, "w") as f:
            f.write("other")
        self.cgroup = None
        self.server = None
        self.children = []

    def through(self, path):
        return self.mnt + path

    def make_cgroup(self):
        if self.args.tasks <= 0:
            return
        point, own = pids_hierarchy()
        if not point:
            sys.exit("no pids controller is mounted")
        self.cgroup = os.path.join(point, own.lstrip("/"), f"nbf-waiters-{os.getpid()}")
        os.mkdir(self.cgroup)
        with open(os.path.join(self.cgroup, "pids.max"), "w") as f:
            f.write(str(self.args.tasks))

    def start_server(self):
        argv = [self.args.program, "-u", "0", "-g", "0", "-f"] + recommended(self.args.program) + \
            self.args.extra + [self.mnt]
        self.log = open(os.path.join(self.work, "server.err"), "w")
        pid = os.fork()
        if pid == 0:
            os.dup2(self.log.fileno(), 2)
            if self.cgroup:
                with open(os.path.join(self.cgroup, "cgroup.procs"), "w") as f:
                    f.write(str(os.getpid()))
            env = dict(os.environ, PROCESS_CHECK_CALLER="qv")
            os.execve(argv[0], argv, env)
        self.server = pid
        if not wait_until(lambda: is_fuse_mount(self.mnt), 10):
            raise RuntimeError("the program did not mount: " + read(os.path.join(self.work, "server.err")))

    def counts(self):
        tasks = None
        if self.cgroup:
            tasks = int(read(os.path.join(self.cgroup, "pids.current")) or 0)
        try:
            fds = len(os.listdir(f"/proc/{self.server}/fd"))
        except OSError:
            fds = None
        lock_helpers = helpers()
        return {"threads": int(status_field(self.server, "Threads") or 0), "helpers": len(lock_helpers),
                "descriptors": fds, "tasks": tasks, "server MiB": round(memory_kib(self.server) / 1024, 1),
                "helpers MiB": round(sum(memory_kib(pid) for pid in lock_helpers) / 1024, 1),
                "helpers resident MiB": round(sum(memory_kib(pid, "Rss") for pid in lock_helpers) / 1024, 1)}

    def fork(self, body):
        pid = os.fork()
        if pid == 0:
            code = 99
            try:
                libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
                code = body()
            finally:
                os._exit(code)
        self.children.append(pid)
        return pid

    def holder(self):
        """A process of the user holding both locks on the host; it lets go
        when told (a byte on its pipe) and then ends."""
        ready_r, ready_w = os.pipe()
        go_r, go_w = os.pipe()

        def body():
            as_user(self.args.user)
            fd = os.open(self.file, os.O_RDWR)
            fcntl.flock(fd, fcntl.LOCK_EX)
            fcntl.lockf(fd, fcntl.LOCK_EX)
            os.write(ready_w, b"r")
            os.read(go_r, 1)
            return 0
        pid = self.fork(body)
        os.read(ready_r, 1)
        return pid, go_w

    def waiter(self, record):
        def body():
            as_user(self.args.user)
            try:
                fd = os.open(self.through(self.file), os.O_RDWR)
                if record:
                    fcntl.lockf(fd, fcntl.LOCK_EX)
                else:
                    fcntl.flock(fd, fcntl.LOCK_EX)
                return 0
            except OSError as e:
                return e.errno
        return self.fork(body)

    def timed_stat(self, uid, deadline):
        """Seconds a stat and a read of another file take as uid, or None
        when they did not end within deadline."""
        def body():
            if uid:
                as_user(uid)
            os.stat(self.through(self.other))
            with open(self.through(self.other)) as f:
                return 0 if f.read() == "other" else 1
        start = time.monotonic()
        pid = self.fork(body)
        status = wait_pid(pid, deadline)
        return time.monotonic() - start if status == 0 else None

    def close(self):
        for pid in self.children:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if is_fuse_mount(self.mnt):
            abort_connection(self.mnt)
            subprocess_call(["umount", "-l", "-q", self.mnt])
        if self.server:
            try:
                os.kill(self.server, signal.SIGKILL)
            except ProcessLookupError:
                pass
            wait_pid(self.server, 10)
        for pid in self.children:
            wait_pid(pid, 5)
        for pid in helpers():
            os.kill(pid, signal.SIGKILL)
            wait_pid(pid, 5)
        if self.cgroup:
            # Lock helpers the run left behind are in its cgroup too.
            wait_until(lambda: not kill_all(self.cgroup), 10)
            try:
                os.rmdir(self.cgroup)
            except OSError as e:
                print(f"cgroup {self.cgroup} not removed: {e}", file=sys.stderr)
        shutil.rmtree(self.work, ignore_errors=True)


def kill_all(cgroup):
    left = read(os.path.join(cgroup, "cgroup.procs")).split()
    for pid in left:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except ProcessLookupError:
            pass
    return left


def subprocess_call(argv):
    pid = os.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
    wait_pid(pid, 10)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def is_fuse_mount(point):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == point and " - fuse" in line for line in f)


def connection(point):
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == point:
                return "/sys/fs/fuse/connections/" + fields[2].split(":")[1]
    return None


def waiting_requests(point):
    where = connection(point)
    return int(read(where + "/waiting") or -1) if where else -1


def abort_connection(point):
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == point:
                minor = fields[2].split(":")[1]
                try:
                    with open(f"/sys/fs/fuse/connections/{minor}/abort", "w") as a:
                        a.write("1")
                except OSError:
                    pass


def wait_until(done, seconds):
    end = time.monotonic() + seconds
    while True:
        if done():
            return True
        if time.monotonic() >= end:
            return False
        time.sleep(0.01)


def wait_pid(pid, seconds):
    end = time.monotonic() + seconds
    while True:
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() >= end:
            return None
        time.sleep(0.005)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", default=os.path.join(ROOT, "build/norra-brix-fuse"))
    parser.add_argument("--tasks", type=int, default=300)
    parser.add_argument("--flock", type=int, default=400)
    parser.add_argument("--record", type=int, default=400)
    parser.add_argument("--user", type=int, default=1234)
    parser.add_argument("--other", type=int, default=1235)
    parser.add_argument("--extra", action="append", default=[], help="one more program argument (repeat)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root")
    # Mounts and the lock directory stay in a namespace of this run's own.
    if os.environ.get("NBF_WAITERS_NS") != "1":
        os.environ["NBF_WAITERS_NS"] = "1"
        os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv)
    os.makedirs("/var/lib/brix", exist_ok=True)
    subprocess_call(["mount", "-t", "tmpfs", "-o", "mode=0755", "none", "/var/lib/brix"])
    # The kernel's count of each connection's waiting requests, and its
    # abort switch.
    if not os.path.exists("/sys/fs/fuse/connections/"):
        os.makedirs("/sys/fs/fuse/connections", exist_ok=True)
    subprocess_call(["mount", "-t", "fusectl", "fusectl", "/sys/fs/fuse/connections"])
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1)
    threading.Thread(target=reap_helpers, daemon=True).start()

    run = Run(args)
    try:
        run.make_cgroup()
        run.start_server()
        # A few requests at once first, so that the pool has what it keeps.
        for uid in (0, args.other):
            run.timed_stat(uid, 10)
        before = run.counts()
        print("before:", before)
        holder, go = run.holder()
        started = time.monotonic()
        kinds = []
        for i in range(max(args.flock, args.record)):
            kinds += ([False] if i < args.flock else []) + ([True] if i < args.record else [])
        waiters = [run.waiter(record) for record in kinds]
        ended = {}

        def reap():
            for pid in waiters:
                if pid not in ended:
                    status = wait_pid(pid, 0)
                    if status is not None:
                        ended[pid] = status

        def settled():
            reap()
            if not all(pid in ended or in_call(pid) == (SYS_FCNTL if record else SYS_FLOCK)
                       for pid, record in zip(waiters, kinds)):
                return False
            # Each wait a request the server has (the kernel counts them),
            # each record lock's owner with its helper.
            records = sum(1 for pid, record in zip(waiters, kinds) if record and pid not in ended)
            return (waiting_requests(run.mnt) >= len(waiters) - len(ended) and
                    (records == 0 or len(helpers()) >= records + 1))
        all_settled = wait_until(settled, 120)
        print(f"waiters settled: {all_settled} after {time.monotonic() - started:.1f} s")
        if not all_settled:
            calls = {}
            for pid in waiters:
                if pid not in ended:
                    calls[in_call(pid)] = calls.get(in_call(pid), 0) + 1
            print("  calls of those left:", calls, "requests waiting:", waiting_requests(run.mnt))
        codes = {}
        for status in ended.values():
            name = os.strerror(status) if status > 0 else str(status)
            codes[name] = codes.get(name, 0) + 1
        print("ended before the holder let go:", codes)
        print("while waiting:", run.counts())
        for uid in (0, args.other):
            took = run.timed_stat(uid, 10)
            print(f"stat and read by {uid}: " + (f"{took:.3f} s" if took is not None else "none within 10 s"))
        stuck = [pid for pid in waiters if (status_field(pid, "State") or "").startswith("D")]
        print("waiters in D state while waiting:", len(stuck))
        os.write(go, b"g")
        released = time.monotonic()
        all_ended = wait_until(lambda: reap() or len(ended) == len(waiters), 60)
        print(f"waiters ended: {all_ended} after {time.monotonic() - released:.1f} s")
        codes = {}
        for status in ended.values():
            name = os.strerror(status) if status > 0 else str(status)
            codes[name] = codes.get(name, 0) + 1
        print("how the waiters ended:", codes)
        wait_pid(holder, 10)
        # The lock manager itself stays, with its socket; the pool keeps ten
        # idle threads.
        back = wait_until(lambda: (lambda c: c["helpers"] <= 1 and c["descriptors"] <= before["descriptors"] + 1 and
                                   c["threads"] <= max(before["threads"], 11))(run.counts()), 60)
        print(f"back to before: {back} after {time.monotonic() - released:.1f} s:", run.counts())
        left = [p for p in waiters + [run.server] + helpers() if (status_field(p, "State") or "").startswith("D")]
        print("processes of the run in D state at the end:", len(left))
        said = {}
        for line in read(os.path.join(run.work, "server.err")).splitlines():
            said[line] = said.get(line, 0) + 1
        print("standard error of the server and its helpers:", said)
    finally:
        run.close()


if __name__ == "__main__":
    main()
