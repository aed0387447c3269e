// The inode numbers the mount shows. Its kernel side shows one device for
// the whole mirrored tree, which spans many file systems whose inode
// numbers repeat: two files on two file systems with one number would look
// like one file (tar, rsync -H and cp -a would store one as a hard link to
// the other). So files on the file system that holds the mirrored root keep
// the host's number, as `ls -i` and `find -inum` on the host show it, and
// files on every other file system get a number mixed from their device
// and inode number with bit 62 set, which no root file system's number has
// in practice (they count up from small numbers): the same file always
// gets the same number, for the life of the mount and across remounts as
// long as the host's device numbers stay, and two files coincide only by
// chance (with F such files, about F squared over 2^63). The numbers stay
// below 2^63, so that programs that read them as signed 64-bit values see
// them positive.
#pragma once

#include <sys/types.h>

namespace ops {

// The device of the file system holding the mirrored root; set before
// serving.
void set_root_device(dev_t device);

// Whether device is that of the file system holding the mirrored root.
bool on_root_device(dev_t device);

// The number the mount shows for inode ino of device.
ino_t shown_inode(dev_t device, ino_t ino);

} // namespace ops
