/*
 * Splits the command line into the program's own options, which fill startup_state and the
 * deletion flag, and everything else, which goes in order to the vector later handed to the FUSE
 * library; parse_id reads the values of -u and -g.
 */
#include "policy/deletion.h"
#include "startup/startup.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

int parse_id(const char *text)
{
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    // Empty text or trailing characters, as in "12a", give -1, the same value an absent id holds.
    if (end == text || *end != '\0')
        return -1;
    // Only the low 32 bits count, read as a signed number.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

namespace {

// The value of "--name=N" in arg into share: true where arg is that option,
// with share -2 where N is no share.
bool share_option(const char *arg, const char *name, long &share)
{
    size_t length = std::strlen(name);
    if (std::strncmp(arg, name, length) != 0 || arg[length] != '=')
        return false;
    const char *text = arg + length + 1;
    char *end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    // The leading-digit test keeps out the sign and spaces strtoull would accept, so "-1" is no
    // share; 4294967295 and any overflow (ERANGE) are refused too.
    bool valid = *text >= '0' && *text <= '9' && *end == '\0' && errno == 0 && value < UINT32_MAX;
    share = valid ? static_cast<long>(value) : -2;
    return true;
}

} // namespace

int scan_command_line(int argc, char **argv, startup_state &st)
{
    if (argc <= 0)
        return scan_no_arguments;
    // At most argc elements are kept, so the vector stays null-terminated.
    st.fuse_argv = static_cast<char **>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
    if (!st.fuse_argv)
        return scan_out_of_memory;
    st.fuse_argc = 0;
    st.uid = -1;

    int i = 0;
    while (i < argc) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "-u") == 0 || std::strcmp(arg, "-g") == 0) {
            // A trailing -u or -g with no value ends the scan, so that id stays -1.
            if (i + 1 >= argc)
                break;
            (arg[1] == 'u' ? st.uid : st.gid) = parse_id(argv[i + 1]);
            i += 2;
        } else if (std::strcmp(arg, "--allow-delete") == 0) {
            allow_delete = 1;
            i += 1;
        } else if (std::strcmp(arg, "--posix-acl") == 0) {
            st.posix_acl = true;
            i += 1;
        } else if (share_option(arg, "--user-waits", st.user_waits) ||
                   share_option(arg, "--user-lock-helpers", st.user_lock_helpers) ||
                   share_option(arg, "--user-open-files", st.user_open_files)) {
            i += 1;
        } else {
            st.fuse_argv[st.fuse_argc++] = argv[i];
            i += 1;
        }
    }
    // A bad share option does not stop the scan; it is reported only once all arguments are read.
    return st.user_waits == -2 || st.user_lock_helpers == -2 || st.user_open_files == -2 ? scan_bad_share : 0;
}
