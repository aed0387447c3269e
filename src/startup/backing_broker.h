// The kernel reads and writes an open file's data itself once the server
// has registered the file's host descriptor as a backing file with the FUSE
// device. Registering takes CAP_SYS_ADMIN, which the serving process gives
// up, and the kernel then does that file's I/O with the registering
// process's credentials, after reopening it with each client's open flags
// and no permission check. So a broker of its own does the registering and
// nothing else: it runs as the served user and group with CAP_SYS_ADMIN as
// its only capability (and, where the served user is root, the right root
// has to keep set-id bits on its writes), holds a copy of the device, and
// answers only the socket pair the server keeps. It registers regular files
// opened (never O_PATH), a bounded number at a time, and closes only ids it
// registered. The kernel opens a registered file afresh for each open that
// is answered with its id, with that open's flags and no permission check:
// the server answers an open with an id only after its own open of the host
// file with the same flags, as the served user and after its checks of
// other callers, so what is registered needs no more access than the first
// opener asked for.
#pragma once

#include <cstdint>
#include <sys/types.h>

// One request or reply. A request goes on the broker's socket with the
// socket to answer on, where an answer is wanted, and a registration's
// descriptor after it (SCM_RIGHTS); a registration's answer is the id, or
// minus errno. Each request brings its own answer socket, so that requests
// from several threads need no lock and no answer reaches the wrong one.
struct backing_message {
    int32_t op;
    int32_t value;
};

inline constexpr int32_t backing_register = 1;
inline constexpr int32_t backing_release = 2;

// How many ids the broker holds at once; further files are served by the
// server itself.
inline constexpr size_t max_backing_ids = 65536;

// The server's side: sends one request (with fd where it is not -1) and
// returns the answer's value, or -EPIPE when the broker is gone (a signal
// meanwhile only makes it wait on).
int32_t ask_backing_broker(int channel, backing_message message, int fd);
// Sends a request without waiting for its answer; false when the broker is
// gone.
bool tell_backing_broker(int channel, backing_message message);

// Serves the socket until the server closes its end, then closes the
// device and ends the process. Never returns.
[[noreturn]] void run_backing_broker(int channel, int device, uid_t uid, gid_t gid);
