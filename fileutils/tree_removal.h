// Removal of names in directories that other users can write (/tmp is 1777), by descriptor alone:
// every step is one name in a directory held open (openat with O_DIRECTORY|O_NOFOLLOW, fstatat
// with AT_SYMLINK_NOFOLLOW, unlinkat, renameat), so no link is ever followed and no path is ever
// resolved that another process could change between two steps. A directory renamed away while
// it is being emptied is still the one emptied; whatever takes its name is never entered through
// a link. All of these calls exist on Linux 2.6.35 (2.6.16).
#ifndef ORVEL_FILEUTILS_TREE_REMOVAL_H
#define ORVEL_FILEUTILS_TREE_REMOVAL_H

namespace orvel {
namespace upgrader {
namespace tree {

// Directory levels below the directory being walked or removed that are held open at once: one
// descriptor and one directory stream each. The device's own files in /tmp lie one or two levels
// down (/tmp/ramdisk/ud<N>.img); 16 keeps a hostile tree from taking more than 2 x 17 descriptors
// (the walk's and a removal's) and about 35 KiB of directory buffers with musl.
const unsigned kMaxDepth = 16;

// Entries (names removed, moved or looked at) that one removal or one walk may handle before it
// gives up: a process that keeps refilling a tree cannot hold the upgrade here for ever. A
// million is far more than /tmp of a 40 MB root can hold as names.
const unsigned long kEntryBudget = 1000000ul;

// Names that RemoveEntry gives, inside the directory being removed, to the directories it found
// below kMaxDepth: it moves them up there and empties them from there, so that a tree of any
// depth goes with no more than kMaxDepth + 1 descriptors.
extern const char kMovedPrefix[];

// Removes name in directory as itself: a link, fifo, device or file by unlinkat (the file a hard
// link names keeps its other names), a directory with everything in it. True when the name is
// gone (or was not there); false when something stays (the budget ran out, or a call failed).
bool RemoveEntry(int directory, const char* name);

// Decides, for one name met by RemoveSelected, whether it goes.
class Selector {
 public:
  virtual ~Selector() {}
  virtual bool Selected(const char* name) const = 0;
};

// Walks directory and every directory below it, kMaxDepth levels deep, and removes each selected
// entry whole (RemoveEntry); a selected directory is not walked, it goes. Links are never
// followed; the walk crosses into filesystems mounted below it, as find does. Directories deeper
// than kMaxDepth are not looked into.
void RemoveSelected(int directory, const Selector& selector);

}  // namespace tree
}  // namespace upgrader
}  // namespace orvel

#endif
