// Whether a FUSE connection has ended. The kernel ends it at an unmount or
// at an abort through its control files; a read of its device then fails
// at once with ENODEV, which both FUSE libraries take as their loop's
// normal end (neither asks the kernel to tell an abort apart). But a
// serving thread that takes a request in the moment the connection ends is
// told ECONNABORTED instead (the kernel has closed the request's queue for
// replies before the queue it reads from), and both libraries end their
// loop in error on that.
#include "startup/startup.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

bool connection_ended(int device)
{
    // The device reports an error once the connection has ended; an end
    // under way gets there within moments, a connection still serving
    // never does.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        pollfd end = {device, POLLIN, 0};
        int ready = poll(&end, 1, 10);
        if (ready > 0 && (end.revents & (POLLERR | POLLNVAL)))
            return true;
        if ((ready < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= give_up)
            return false;
        // Requests still queued while the teardown runs: POLLIN at once.
        if (ready > 0)
            usleep(1000);
    }
}
