// src/ops/open/: what belongs to an open file, and to the requests that
// wait on one. The table of host files open through the mount and their
// passthrough registrations (open_files), files kept under the library's
// hidden names (hidden_pins), record locks and their lock helpers
// (record_locks), each calling user's share of open files, waits and lock
// helpers (shares), and what the program asks of the kernel's side of the
// connection, which differs between libraries (connection.h, with
// connection_fuse317.cpp and connection_older.cpp).
//
// The host files open through the mount, and for how many opens: what
// belongs to an open file goes with its last release, whatever happened to
// its names and directories meanwhile.
//
// - Passing open files through to the kernel: the kernel serves one file
//   either through its backing file for every open or through the server
//   for every open (it fails an open that mixes the two with EIO), and gives
//   it one backing file. So each host file (device and inode) open through
//   the mount has its backing id here, or 0 where it is served as before;
//   the last release closes the id.
// - A file whose name went while it was open, which the program keeps under
//   the library's hidden name (ops/open/hidden_pins.h): kept until the last
//   release of its opens, even where the library can no longer name it to
//   remove it (its directory removed through the mount meanwhile).
#pragma once

#include <sys/stat.h>

namespace ops {

// The socket of the broker that registers backing files (-1: none); the
// previous one is closed. Set before the event loop and after it.
void set_backing_broker(int channel);
bool have_backing_broker();

// An open of the host file st describes (fd, opened with open_flags), which
// the program's own open of it has just allowed. Where pass is set, the
// backing id to answer it with, or 0 to serve it without: the file is
// registered at its first open, with that open's access, and a later open
// of the same file waits for that. Programs being started through the
// mount are served without. Else 0.
int count_open(int fd, const struct stat &st, int open_flags, bool pass);

// The release of an open of fd's host file, before fd is closed.
void count_release(int fd);

// The file st describes is kept under a hidden name: it goes with the last
// release of its opens. False where it has none open.
bool keep_until_released(const struct stat &st);

} // namespace ops
