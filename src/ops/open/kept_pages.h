// Whether the kernel may keep a file's pages from one open to the next.
//
// The kernel keeps a mounted file's pages by its node, which the library
// keys by name: where a name comes to lead to another host file (one
// removed and another made in its place on the host), the node stays, and
// with it the pages read from the file that went. Kept on the host's say
// alone (modification time and size unchanged, as the library's auto_cache
// decides), another user could put a file of its own with the same size
// and time at another's name and read the other's pages. So pages are kept
// only where the name leads to the host file it led to at its last open
// (device and inode) and that file is unchanged since, by its change time
// too, which no user sets.
#pragma once

#include <sys/stat.h>

namespace ops {

// From init, where the command line asked for pages to be kept between
// opens (auto_cache or kernel_cache); else every open drops them.
void keep_pages_between_opens();

// At an open of path, whose host file st describes: whether the pages the
// kernel holds for the name may stay. Remembers the file for the next.
bool pages_may_stay(const char *path, const struct stat &st);

} // namespace ops
