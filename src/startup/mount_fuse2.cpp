// Set-up, serving and teardown with libfuse 2.9, and the wait for the lock
// file's removal at exit.
#include "lock/removal_wait.h"
#include "ops/host/host_path.h"
#include "ops/host/identity.h"
#include "ops/open/kept_pages.h"
#include "ops/open/shares.h"
#include "ops/table.h"
#include "startup/startup.h"
#include "startup/unmount_guard.h"

#include <cstddef>
#include <fuse_lowlevel.h>
#include <syslog.h>

namespace {

struct page_keeping {
    int asked = 0;
};

// The library's own page keeping (auto_cache, kernel_cache) keeps a name's
// pages whatever host file the name leads to now: such options are taken
// off the command line, and the program keeps pages itself where they
// asked for it (ops/open/kept_pages.h).
fuse_args without_page_keeping(const startup_state &st)
{
    static const fuse_opt templates[] = {
        {"auto_cache", offsetof(page_keeping, asked), 1},
        {"kernel_cache", offsetof(page_keeping, asked), 1},
        FUSE_OPT_END,
    };
    fuse_args args = FUSE_ARGS_INIT(st.fuse_argc, st.fuse_argv);
    page_keeping keeping;
    fuse_opt_parse(&args, &keeping, templates, nullptr);
    if (keeping.asked)
        ops::keep_pages_between_opens();
    return args;
}

} // namespace

int serve_mount(const startup_state &st)
{
    log_debug("Check lock file.");
    if (check_lockfile(st.fuse_argc, st.fuse_argv) < 0) {
        report_failure("check_lockfile failed",
                       "Failed to check lockfile. Maybe another process has already held the lock.");
        return 1;
    }
    log_debug("Try to setup fuse now.");
    char *mountpoint = nullptr;
    int multithreaded = 0;
    fuse_args args = without_page_keeping(st);
    // Requests are resolved from the host's root as it stands before the mount.
    fuse *f = ops::pin_host_root() != 0 ? nullptr
              : fuse_setup(args.argc, args.argv, &operations, sizeof operations, &mountpoint, &multithreaded,
                           nullptr);
    fuse_opt_free_args(&args);
    if (!f) {
        report_failure("fuse_setup failed", "Failed to setup fuse.");
        return 1;
    }
    ops::set_mount_point(mountpoint);
    start_unmount_guard(mountpoint, -1, static_cast<uid_t>(st.uid), static_cast<gid_t>(st.gid));
    close_descriptors_on_exec();
    log_debug("Set groups, uid and gid.");
    int status = 1;
    if (drop_privileges(st.uid, st.gid) == 0) {
        log_debug("norra-brix-fuse is running.");
        ops::watch_callers();
        // The library bounds its pool by nothing but the tasks it may start.
        settle_user_shares(st, task_room(st), multithreaded ? ops::share_limits::unbounded : 1);
        int result = multithreaded ? fuse_loop_mt(f) : fuse_loop(f);
        // The connection's end, met by a serving thread taking a request,
        // is the loop's normal end all the same; the library reports every
        // error of its loop alike.
        if (result == -1 && connection_ended(fuse_chan_fd(fuse_session_next_chan(fuse_get_session(f), nullptr))))
            result = 0;
        status = result == -1 ? 1 : 0;
    }
    log_debug("norra-brix-fuse is going to exit.");
    unmount_unless_privileged();
    fuse_teardown(f, mountpoint);
    stop_unmount_guard();
    return status;
}

void finish_process()
{
    wait_for_lockfile_removal();
    closelog();
}
