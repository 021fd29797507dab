// Whether the file system holding an open folder keeps a journal that commits its changes in
// order, told by the mount itself rather than by the file system's type.
//
// ext2, ext3, ext4 and an ext4 made without a journal (mkfs.ext4 -O ^has_journal) all answer
// fstatfs with one number, and the kernel's ext4 driver mounts every one of them; only a mount
// with a journal commits a rename and the fsync of a later file in order. The driver tells,
// for the block device the file system is on, in /sys/fs/ext4/<device>/journal_task: the pid of
// the journal's thread ("0" in a container's own pid namespace, where that thread has none), or
// "<none>". Where /sys is not there (some containers), jbd2's entry /proc/fs/jbd2/<device>-<inode
// of the journal> tells instead. The device's name is the kernel's (loop0, sda1, nvme0n1p2, dm-0),
// from /sys/dev/block/<major>:<minor> or else /proc/partitions; a bind mount is its device's.
// XFS always keeps its log.
//
// Threading: plain reads of /sys and /proc; any thread.
#pragma once

namespace playvane::client {

// True only where a journal is seen: ext3/4 with one, and XFS. False without one (ext2, ext4 made
// without), on any other file system, and where it cannot be told (/sys and /proc both unreadable,
// a journal on a device of its own, which jbd2 names after that device).
bool journal_commits_in_order(int folder);

}  // namespace playvane::client
