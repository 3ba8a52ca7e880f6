// Removal by descriptor. Each directory is entered with openat(O_DIRECTORY|O_NOFOLLOW) from the
// descriptor of its parent, so a name that a link has taken is refused there (ELOOP or ENOTDIR)
// and removed as the link it is. A directory stream holds the descriptor it reads, and the *at
// calls use that same descriptor: the directory emptied is the one opened, wherever it has been
// renamed to since. Directories deeper than kMaxDepth below the top of a removal are moved up into
// the top directory under a fresh name and emptied from there: depth costs no descriptors.
#include "fileutils/tree_removal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutils/posix_io.h"

namespace orvel {
namespace upgrader {
namespace tree {

const char kMovedPrefix[] = ".upgrader-removal-";

namespace {

// O_NONBLOCK and O_NOCTTY are harmless for a directory and keep a device that took the name
// between two calls from blocking or becoming the controlling terminal; O_DIRECTORY refuses it
// anyway. The descriptors never reach the commands the upgrader runs.
const int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Passes over the top directory of a removal before it gives up: a process that refills the
// directory while it is emptied can make rmdir fail once or twice, never for ever.
const unsigned kRemovalPasses = 4;
// Fresh names tried for one move: another process may hold the next one already.
const unsigned kMoveTries = 4;
// ".upgrader-removal-" and the twenty digits of 2^64.
const size_t kMovedNameSize = 48;

class Budget {
 public:
  Budget() : left_(kEntryBudget) {}
  bool Take() {
    if (left_ == 0) {
      return false;
    }
    --left_;
    return true;
  }
  bool Spent() const { return left_ == 0; }

 private:
  unsigned long left_;
};

bool IsDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// unlinkat of a name that is not a directory; errno tells, on failure, whether it is one.
bool UnlinkName(int directory, const char* name) {
  return ::unlinkat(directory, name, 0) == 0 || errno == ENOENT;
}

// Linux answers EISDIR to unlink of a directory; POSIX allows EPERM.
bool NamesDirectory() { return errno == EISDIR || errno == EPERM; }

bool RemoveDirectoryName(int directory, const char* name) {
  return ::unlinkat(directory, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// One removal of a directory: the descriptor of its top and the moved directories waiting there.
class Removal {
 public:
  Removal(int top, Budget& budget) : top_(top), budget_(budget), moved_(0), drained_(0) {}

  // Empties the directory that fd (owned, closed here) reads, depth levels below the top.
  bool Empty(int fd, unsigned depth) {
    DIR* stream = ::fdopendir(fd);
    if (stream == NULL) {
      ::close(fd);
      return false;
    }
    bool all = true;
    for (struct dirent* entry = ::readdir(stream); entry != NULL; entry = ::readdir(stream)) {
      if (!IsDot(entry->d_name) && !RemoveName(fd, entry->d_name, depth)) {
        all = false;
        if (budget_.Spent()) {
          break;
        }
      }
    }
    ::closedir(stream);
    return all;
  }

  // Removes the moved directories, and those they bring up in turn.
  void Drain() {
    char name[kMovedNameSize];
    while (drained_ < moved_ && !budget_.Spent()) {
      MovedName(drained_++, name);
      RemoveName(top_, name, 0);
    }
  }

 private:
  // name in directory, which lies depth levels below the top.
  bool RemoveName(int directory, const char* name, unsigned depth) {
    if (!budget_.Take()) {
      return false;
    }
    if (UnlinkName(directory, name)) {
      return true;
    }
    if (!NamesDirectory()) {
      return false;
    }
    if (depth + 1 > kMaxDepth) {
      return MoveToTop(directory, name);
    }
    const int child =
        posix::RetryOnEintr([&]() { return ::openat(directory, name, kDirectoryFlags); });
    if (child < 0) {
      if (errno == ENOENT) {
        return true;
      }
      // Something other than a directory took the name since: it goes as itself.
      return (errno == ELOOP || errno == ENOTDIR) && UnlinkName(directory, name);
    }
    Empty(child, depth + 1);
    return RemoveDirectoryName(directory, name);
  }

  // A directory too deep to enter goes up into the top directory, as a pending name of its own.
  bool MoveToTop(int directory, const char* name) {
    char moved[kMovedNameSize];
    for (unsigned i = 0; i < kMoveTries; ++i) {
      MovedName(moved_++, moved);
      if (::renameat(directory, name, top_, moved) == 0 || errno == ENOENT) {
        return true;
      }
      // Another name is needed only when this one is taken.
      if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR) {
        return false;
      }
    }
    return false;
  }

  static void MovedName(unsigned long serial, char* name) {
    snprintf(name, kMovedNameSize, "%s%lu", kMovedPrefix, serial);
  }

  int top_;
  Budget& budget_;
  unsigned long moved_;
  unsigned long drained_;
};

bool RemoveEntryWithin(int directory, const char* name, Budget& budget) {
  if (!budget.Take()) {
    return false;
  }
  if (UnlinkName(directory, name)) {
    return true;
  }
  if (!NamesDirectory()) {
    return false;
  }
  posix::UniqueFd top(
      posix::RetryOnEintr([&]() { return ::openat(directory, name, kDirectoryFlags); }));
  if (!top.Valid()) {
    if (errno == ENOENT) {
      return true;
    }
    return (errno == ELOOP || errno == ENOTDIR) && UnlinkName(directory, name);
  }
  Removal removal(top.Get(), budget);
  for (unsigned pass = 0; pass < kRemovalPasses && !budget.Spent(); ++pass) {
    const int stream = ::dup(top.Get());
    if (stream < 0) {
      return false;
    }
    removal.Empty(stream, 0);
    removal.Drain();
    if (RemoveDirectoryName(directory, name)) {
      return true;
    }
    if (errno != ENOTEMPTY && errno != EEXIST) {
      return false;
    }
  }
  return false;
}

class Walk {
 public:
  explicit Walk(const Selector& selector) : selector_(selector) {}

  // The directory that fd (owned, closed here) reads, depth levels below the start.
  void Directory(int fd, unsigned depth) {
    DIR* stream = ::fdopendir(fd);
    if (stream == NULL) {
      ::close(fd);
      return;
    }
    for (struct dirent* entry = ::readdir(stream); entry != NULL; entry = ::readdir(stream)) {
      const char* name = entry->d_name;
      if (IsDot(name)) {
        continue;
      }
      if (!budget_.Take()) {
        break;
      }
      if (selector_.Selected(name)) {
        RemoveEntryWithin(fd, name, budget_);
        continue;
      }
      if (depth + 1 > kMaxDepth) {
        continue;
      }
      struct stat seen;
      if (::fstatat(fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(seen.st_mode)) {
        continue;
      }
      const int child = posix::RetryOnEintr([&]() { return ::openat(fd, name, kDirectoryFlags); });
      if (child < 0) {
        continue;
      }
      // The directory the name held when it was looked at, not one put there since.
      struct stat opened;
      if (::fstat(child, &opened) != 0 || opened.st_dev != seen.st_dev ||
          opened.st_ino != seen.st_ino) {
        ::close(child);
        continue;
      }
      Directory(child, depth + 1);
    }
    ::closedir(stream);
  }

 private:
  const Selector& selector_;
  Budget budget_;
};

}  // namespace

bool RemoveEntry(int directory, const char* name) {
  Budget budget;
  return RemoveEntryWithin(directory, name, budget);
}

void RemoveSelected(int directory, const Selector& selector) {
  const int fd = ::dup(directory);
  if (fd < 0) {
    return;
  }
  Walk walk(selector);
  walk.Directory(fd, 0);
}

}  // namespace tree
}  // namespace upgrader
}  // namespace orvel
