// Start-up steps shared by both programs, and the two steps each program
// provides for itself (serve_mount, finish_process).
#pragma once

struct startup_state {
    int uid = -1;                 // -1 while absent or invalid
    int gid = -1;
    int fuse_argc = 0;
    char **fuse_argv = nullptr;   // owned; elements point into argv
    char *parent_name = nullptr;  // owned, from process_name_by_pid
    bool posix_acl = false;       // --posix-acl: the kernel checks by access control lists
    // Each calling user's share (--user-waits=N, --user-lock-helpers=N,
    // --user-open-files=N); -1 where the server's limits decide it.
    long user_waits = -1;
    long user_lock_helpers = -1;
    long user_open_files = -1;
};

// Results of scan_command_line other than 0.
constexpr int scan_no_arguments = -1;
constexpr int scan_out_of_memory = -2;
constexpr int scan_bad_share = -3;

void open_system_log();
void log_debug(const char *message);
// A failed start-up step: one line on standard error, one sentence at LOG_ERR.
void report_failure(const char *stderr_line, const char *log_sentence);

// True when PROCESS_CHECK_CALLER holds an accepted code or the parent
// process is the launching daemon. May store the parent's name in st.
bool launcher_accepted(startup_state &st);

// Decimal id as the command line gives it; -1 when it is not a whole number.
int parse_id(const char *text);

// Takes -u, -g, --allow-delete, --posix-acl and the share options out of
// argv; everything else goes to st.fuse_argv in order. Returns 0 or one of
// the scan_ results (scan_bad_share for a share that is no decimal number
// from 0 to 4294967294).
int scan_command_line(int argc, char **argv, startup_state &st);

// setgroups, setgid, setuid in that order; reports the first failure and
// returns -1, else 0.
int drop_privileges(int uid, int gid);

// Every file open through the mount holds a descriptor of the serving
// process, and every request needs one: raises the soft open-file limit to
// the hard one, which stays what the launcher gave. Logs a failure only.
void raise_descriptor_limit();

// Marks every descriptor past standard error close-on-exec: the FUSE
// device (libfuse 2 opens it without), the lock file, the pinned root. The
// only program the server starts is the lock manager's helper, as the
// served user, who could take them from it.
void close_descriptors_on_exec();

// Whether the FUSE connection on device has ended (its file system was
// unmounted, or the connection aborted): for a loop that ended in error.
// Waits a few seconds at most for an end under way.
bool connection_ended(int device);

// Tasks the server may still start: what its cgroup's pids.max and the
// served user's RLIMIT_NPROC leave, counted now; bounded by neither, what a
// service manager gives a service by default (15 % of the system's).
unsigned task_room(const startup_state &st);

// The serving threads the pool may have where the command line bounds
// none: half the tasks the server may start; lock helpers take the rest.
unsigned default_pool_threads(unsigned tasks);

// Settles every calling user's share of waits, lock helpers and open files
// (ops/open/shares.h) from the tasks the server may start, its open-file limit,
// the serving threads it may have at most (unbounded where the library
// bounds none) and the command line. Before serving.
void settle_user_shares(const startup_state &st, unsigned tasks, unsigned pool_threads);

void release_startup(startup_state &st);

// Per program: everything from the FUSE set-up to the teardown; returns the
// exit status.
int serve_mount(const startup_state &st);
// Per program: the last steps before main returns.
void finish_process();
