// What the server holds on each calling user's behalf, bounded so that no
// user (the served user and root included) can leave the others without.
//
// A request that waits (for a lock, or an open for a lease's holder) holds
// a serving thread until it ends, for the library answers when the handler
// returns; a waiting record lock also holds a thread of its owner's lock
// helper, and each lock owner a helper process. Every thread and process
// is a task of the server's. Every open file and directory holds one of
// its descriptors. Tasks and descriptors are finite, so each user has a
// share of what the server can give, all users together never take what
// requests that do not wait need (a reserve of both), and a request past a
// share fails at once with the host's error for that limit.
#pragma once

#include <climits>
#include <sys/types.h>

namespace ops {

// Bounds beyond what the server held when it started serving; unbounded
// where nothing is settled (the handlers called without a server, say).
struct share_limits {
    static constexpr unsigned unbounded = UINT_MAX;
    unsigned tasks = unbounded;            // threads and lock helpers the server may add, all told
    unsigned waiting_threads = unbounded;  // serving threads that waits may hold, all users
    unsigned helper_tasks = unbounded;     // lock helpers and their waiting threads, all users
    unsigned descriptors = unbounded;      // for open files, waits and lock helpers, all users
    unsigned user_waits = unbounded;
    unsigned user_lock_helpers = unbounded;
    unsigned user_open_files = unbounded;
};

// Before mounting: opens the descriptors the checks below keep at hand (of
// the process's own status, a spare number), so that all of the server's
// own are there once its mount is.
void keep_share_descriptors();
// Before serving, in the process that serves (after it detached).
void settle_shares(const share_limits &limits);

// A request of user about to wait, for a record lock (which also holds a
// thread of its owner's helper) or not. admitted() is false where the
// user's share of waits, the serving threads left for requests that do not
// wait, the helpers' tasks or the server's descriptors cannot take it; the
// wait then must not begin.
class wait_slot {
public:
    wait_slot(uid_t user, bool record);
    ~wait_slot();
    wait_slot(const wait_slot &) = delete;
    wait_slot &operator=(const wait_slot &) = delete;
    bool admitted() const { return admitted_; }

private:
    uid_t user_;
    bool record_;
    bool admitted_;
};

// A lock helper for a new lock owner of user: 0, or -ENOLCK past the
// user's share, the helpers' tasks or the server's descriptors, or where
// the tasks the server has now (its threads, which the library adds as
// requests come in at once, and its helpers) leave no room to start one,
// whose start the lock manager could not undo. Given back when the owner
// goes.
int take_lock_helper(uid_t user);
void give_back_lock_helper(uid_t user);

// An open file or directory of user, before its host open: 0, -EMFILE past
// the user's share, or -ENFILE where the server has no descriptor left for
// it. Then either opened_by (the descriptor it got) or give_back_open_file.
int take_open_file(uid_t user);
void give_back_open_file(uid_t user);
void opened_by(int fd, uid_t user);
// Before the descriptor of an open file or directory is closed.
void closing_open_file(int fd);

// Runs the close-time work of the file fd refers to and returns its
// result, as closing a duplicate of fd would, even where no descriptor is
// left to duplicate it into (the work then runs through a spare one, and
// reports no error).
int close_duplicate(int fd);

} // namespace ops
