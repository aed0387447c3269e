// Files whose names were removed while they were open. Where a name goes
// while its file is open, the library keeps the file under a hidden name
// of its own making (".fuse_hidden" and sixteen hexadecimal digits: the
// node's number and a counter, so no two files open at once share one)
// until the last close, asking the program to rename it there and later to
// remove that name. The program never makes the hidden name on the host:
// it keeps the file by a descriptor under that name instead, applies the
// deletion policy to the name that went, and forgets the file when the
// library removes the hidden name after the file's last release. So nothing
// the library makes is ever left on the host, and a name the policy keeps
// stays where it was.
//
// A kept file belongs to the open file, not to a path: it is found by its
// hidden name alone when the library is done with it, wherever its
// directory has gone meanwhile, so there are never more than the files
// open through the mount. A request by path reaches it only through the
// directory it was hidden in.
#pragma once

#include <sys/types.h>

namespace ops {

// Whether a last component has the shape of the library's hidden names.
bool hidden_shape(const char *name);
// Whether the last component of path has that shape.
bool last_is_hidden(const char *path);

// The object kept under name in directory dir, as a descriptor of its own
// (O_PATH); -1 where none is.
int pinned_copy(int dir, const char *name);

// Keeps object (taken over) under name in directory dir, until the last
// release of its opens. 0 or minus errno.
int pin(int dir, const char *name, int object);

// Forgets what is kept under name in directory dir; false where nothing was.
bool unpin(int dir, const char *name);

// Forgets what is kept under the hidden name that ends path, wherever its
// directory is now; false where nothing was.
bool unpin_released(const char *path);

// Forgets the file of this device and inode, under whatever hidden names.
void unpin_file(dev_t device, ino_t inode);

// Whether the request being served is the library's removal of a hidden
// name after the file's last release. Each program points this at its
// library's record of the request before serving; false until then.
void set_release_check(bool (*check)());
bool releasing_step();

} // namespace ops
