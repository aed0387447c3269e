// The system-log receiver at /dev/log of the test namespace, and what tests
// ask of the messages it got.
#include "harness_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

namespace {

// The receiver thread runs until the process ends, so what it touches is
// never destroyed.
std::mutex &log_mutex = *new std::mutex;
// Every parsed message since the last clear_log, in arrival order; guarded by log_mutex.
std::vector<log_record> &records = *new std::vector<log_record>;

// For "<11>host prog[42]: hi", priority 11 gives facility 8 and severity 3, the header "host
// prog[42" gives ident "prog" and pid 42, and the message is "hi". Text that is shorter than 3 or
// does not start with '<' keeps the whole text as its message; without "]: " the priority fields
// are set but the message stays whole. A header with no space gives rfind npos, and npos + 1 wraps
// to 0, so the whole left part becomes the ident.
log_record parse_record(const std::string &text)
{
    log_record r;
    r.message = text;
    if (text.size() < 3 || text[0] != '<')
        return r;
    size_t close = text.find('>');
    int priority = std::atoi(text.substr(1, close - 1).c_str());
    r.facility = priority & ~7;
    r.severity = priority & 7;
    size_t colon = text.find("]: ", close);
    if (colon == std::string::npos)
        return r;
    std::string header = text.substr(close + 1, colon - close - 1);
    size_t bracket = header.rfind('[');
    std::string left = header.substr(0, bracket);
    r.ident = left.substr(left.rfind(' ') + 1);
    r.pid = std::atoi(header.c_str() + bracket + 1);
    r.message = text.substr(colon + 3);
    return r;
}

// Set once by start_log_receiver before the receiver thread starts.
int log_socket = -1;

// Takes every datagram already queued. Called with log_mutex held, so that
// a reader never misses a message sent before it asked.
void drain_log()
{
    char buffer[8192];
    ssize_t n;
    while ((n = recv(log_socket, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
        records.push_back(parse_record(std::string(buffer, static_cast<size_t>(n))));
}

// poll waits without a timeout; fork_lock() is taken before log_mutex while draining. A poll error
// other than EINTR ends the thread, and after that messages are drained only when a reader asks.
void receive_log()
{
    for (;;) {
        pollfd ready = {log_socket, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0 && errno != EINTR)
            return;
        std::lock_guard<std::mutex> no_fork(fork_lock());
        std::lock_guard<std::mutex> guard(log_mutex);
        drain_log();
    }
}

} // namespace

// Binding fails if /dev/log already exists, and that failure ends the run through die.
void start_log_receiver()
{
    log_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (log_socket < 0 || bind(log_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        die("bind /dev/log");
    ::chmod("/dev/log", 0666);  // servers log after dropping to another user
    std::thread(receive_log).detach();
}

// Drains first so that a message sent before the call is included; the caller gets a copy taken
// under the lock.
std::vector<log_record> log_records()
{
    std::lock_guard<std::mutex> guard(log_mutex);
    drain_log();
    return records;
}

std::vector<std::string> log_messages()
{
    std::vector<std::string> messages;
    for (const auto &r : log_records())
        messages.push_back(r.message);
    return messages;
}

std::vector<std::string> log_messages_of(pid_t pid)
{
    std::vector<std::string> messages;
    for (const auto &r : log_records())
        if (r.pid == pid)
            messages.push_back(r.message);
    return messages;
}

// Drains before clearing, so messages already queued are discarded as well instead of showing up
// in the next read.
void clear_log()
{
    std::lock_guard<std::mutex> guard(log_mutex);
    drain_log();
    records.clear();
}

// Polls every 10 ms; because logged_pid returns 0 for "not found", a matching record whose pid
// parsed as 0 never counts as logged.
bool wait_for_log(const std::string &message, int timeout_ms)
{
    auto end = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (clock_type::now() < end) {
        if (logged_pid(message) != 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Searches from the newest record, so the latest sender of a repeated message wins.
pid_t logged_pid(const std::string &message)
{
    std::lock_guard<std::mutex> guard(log_mutex);
    drain_log();
    for (auto r = records.rbegin(); r != records.rend(); ++r)
        if (r->message == message)
            return r->pid;
    return 0;
}
