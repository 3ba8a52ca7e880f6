"""A device's own root as the start of a run (--device-root): a directory or a tar archive (plain,
gzip, bzip2 or xz), copied onto the simulated root with its files' real sizes (every byte written,
so that they take the space they take on the device), modes, owners, times, symbolic links, hard
links, fifos and directories.

What the tree may not bring in is skipped and listed: device nodes and sockets; whatever lies
below /dev, /proc and /sys, which would reach the host's devices and kernel; what lies below the
filesystems the sandbox mounts itself (the ramdisk, its records); and every path the sandbox has
already placed (its /bin/sh that notes commands, its busybox and applet links, the stand-ins,
/etc/fstab), which stay the sandbox's own, since a device's programs of another architecture
could not run here and its utilities would not record what they were asked.

An archive that names a path outside the tree (absolute, or climbing out with '..'), a member
below one of the tree's own symbolic links, or a hard link to something the archive did not
hold earlier is refused whole: such an archive would write where it has no business to. A tree
whose files do not fit the free space of the simulated root is refused before anything is
copied, with both sizes."""

import os
import stat
import tarfile

from sandboxlib.common import RAMDISK, RECORDS, SandboxError, free_space

PAGE = 4096

# Below these the tree would act on the host, or on what the sandbox mounts: skipped, with the
# reason the report gives.
HOST_ONLY = (("/dev", "the host's devices"), ("/proc", "the kernel's process tree"),
             ("/sys", "the kernel's objects"))
SANDBOX_MOUNTS = ((RAMDISK, "the ramdisk the sandbox mounts"),
                  (RECORDS, "the sandbox's records"))


class Member:
    """One entry of the tree, however it was read: path (absolute, normalised), kind ("file",
    "dir", "symlink", "hardlink", "fifo", "device", "socket"), mode, uid, gid, mtime, size;
    target for links (for a hard link, the path of the file it names); open() gives a file's
    bytes."""

    def __init__(self, path, kind, mode=0, uid=0, gid=0, mtime=0, size=0, target=None,
                 opener=None):
        self.path, self.kind, self.mode = path, kind, mode
        self.uid, self.gid, self.mtime, self.size = uid, gid, mtime, size
        self.target, self.open = target, opener


def inside(name, what):
    """The absolute path on the simulated root of a member's name, or refusal: names that are
    absolute or climb out of the tree."""
    if name.startswith("/"):
        raise SandboxError("the device root %s names an absolute path: %r" % (what, name))
    parts = []
    for part in name.split("/"):
        if part in ("", "."):
            continue
        if part == "..":
            if not parts:
                raise SandboxError("the device root %s names a path outside the tree: %r"
                                   % (what, name))
            parts.pop()
        else:
            parts.append(part)
    return "/" + "/".join(parts)


def open_archive(path):
    # As a stream: a compressed archive is read front to back, never sought in.
    try:
        return tarfile.open(path, "r|*")
    except (tarfile.TarError, OSError) as e:
        raise SandboxError("--device-root %s is neither a directory nor a tar archive: %s"
                           % (path, e))


def read_archive(path):
    """The members of the archive, in its order; their bytes are read when they are placed."""
    what = "archive %s" % path
    members = []
    with open_archive(path) as archive:
        try:
            listed = list(enumerate(archive))
        except tarfile.TarError as e:
            raise SandboxError("--device-root %s could not be read: %s" % (path, e))
        for index, m in listed:
            target = None
            if m.isreg():
                kind = "file"
            elif m.isdir():
                kind = "dir"
            elif m.issym():
                kind, target = "symlink", m.linkname
            elif m.islnk():
                kind, target = "hardlink", inside(m.linkname, what)
            elif m.isfifo():
                kind = "fifo"
            elif m.ischr() or m.isblk():
                kind = "device"
            else:
                kind = "other"
            member = Member(inside(m.name, what), kind, m.mode & 0o7777, m.uid, m.gid,
                            int(m.mtime), m.size if kind == "file" else 0, target)
            member.index = index
            members.append(member)
    return members


def place_from_archive(path):
    """Places the chosen members in a second pass over the archive."""
    def place_all(root, placed):
        wanted = {m.index: m for m in placed}
        with open_archive(path) as archive:
            for index, info in enumerate(archive):
                member = wanted.get(index)
                if member is not None:
                    member.open = lambda info=info: archive.extractfile(info)
                    place_member(root, member)
    return place_all


def place_from_directory(root, placed):
    for member in placed:
        place_member(root, member)


def read_directory(top):
    """The tree below top, parents before children, links never followed; a file with more than
    one name in the tree becomes a hard link to its first."""
    members, first_names = [], {}
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames.sort()
        rel = os.path.relpath(dirpath, top)
        for name in dirnames + sorted(filenames):
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            path = inside(os.path.join(rel, name), "directory %s" % top)
            kind, target, opener = "other", None, None
            if stat.S_ISDIR(st.st_mode):
                kind = "dir"
            elif stat.S_ISLNK(st.st_mode):
                kind, target = "symlink", os.readlink(full)
            elif stat.S_ISREG(st.st_mode):
                key = (st.st_dev, st.st_ino)
                if st.st_nlink > 1 and key in first_names:
                    kind, target = "hardlink", first_names[key]
                else:
                    first_names[key] = path
                    kind, opener = "file", (lambda full=full: open(full, "rb"))
            elif stat.S_ISFIFO(st.st_mode):
                kind = "fifo"
            elif stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                kind = "device"
            elif stat.S_ISSOCK(st.st_mode):
                kind = "socket"
            members.append(Member(path, kind, st.st_mode & 0o7777, st.st_uid, st.st_gid,
                                  int(st.st_mtime), st.st_size if kind == "file" else 0,
                                  target, opener))
    return members


def below(path, top):
    return path == top or path.startswith(top + "/")


def skip_reason(root, member):
    """Why a member is not copied, or None."""
    if member.kind == "device":
        return "device node"
    if member.kind in ("socket", "other"):
        return "not a file, directory, link or fifo"
    for top, reason in HOST_ONLY + SANDBOX_MOUNTS:
        if below(member.path, top) and member.path != top:
            return "below %s: %s" % (top, reason)
    full = root + member.path
    if os.path.lexists(full):
        if member.kind == "dir" and os.path.isdir(full) and not os.path.islink(full):
            return None  # merges with the sandbox's directory
        return "the sandbox's own"
    return None


def check_parents(root, member, links):
    """No member goes below one of the tree's symbolic links: the copy would follow it, and an
    absolute target means the host to a process that is not chrooted."""
    parent = os.path.dirname(member.path)
    while parent != "/":
        if parent in links or os.path.islink(root + parent):
            raise SandboxError("the device root's %s lies below the symbolic link %s"
                               % (member.path, parent))
        parent = os.path.dirname(parent)


def pages(size):
    return -(-size // PAGE) * PAGE


def place(root, source, root_size):
    """Copies the tree at source onto the simulated root (mounted at root, with the sandbox's own
    files already in place) and returns what it placed and skipped: the device_root record."""
    if os.path.isdir(source):
        return copy(root, source, "directory", read_directory(source), place_from_directory,
                    root_size)
    return copy(root, source, "tar archive", read_archive(source), place_from_archive(source),
                root_size)


def copy(root, source, form, members, place_all, root_size):
    placed, skipped, links = [], [], set()
    names = set()  # every path of the tree so far, skipped or not
    for member in members:
        if member.path in names:  # an archive's later member of the same name wins
            placed = [m for m in placed if m.path != member.path]
        reason = skip_reason(root, member)
        if member.kind == "hardlink" and member.target not in names:
            raise SandboxError("the device root's hard link %s names %s, which the tree does "
                               "not hold before it" % (member.path, member.target))
        names.add(member.path)
        if reason is not None:
            skipped.append({"path": member.path, "kind": member.kind, "reason": reason})
            continue
        check_parents(root, member, links)
        # A directory the sandbox has already made keeps its own mode and time (its /proc is a
        # read-only mount).
        member.merged = os.path.lexists(root + member.path)
        if member.kind == "symlink":
            links.add(member.path)
        placed.append(member)
    # A hard link to a skipped file is skipped with it.
    placed_files = {m.path for m in placed if m.kind == "file"}
    for member in [m for m in placed if m.kind == "hardlink" and m.target not in placed_files]:
        placed.remove(member)
        skipped.append({"path": member.path, "kind": member.kind,
                        "reason": "hard link to %s, which is skipped" % member.target})
    needed = sum(pages(m.size) for m in placed if m.kind == "file")
    available = free_space(root)
    if needed > available:
        raise SandboxError("the device root %s needs %d bytes for its files, more than the %d "
                           "free on the simulated root of --root-size %d: give a larger "
                           "--root-size" % (source, needed, available, root_size))
    try:
        place_all(root, placed)
    except (OSError, tarfile.TarError) as e:
        raise SandboxError("the device root %s could not be copied (%s); the simulated root "
                           "has --root-size %d" % (source, e, root_size))
    # Times last, deepest first: placing a child changes its directory's time.
    for member in sorted(placed, key=lambda m: -m.path.count("/")):
        if member.kind != "hardlink" and not member.merged:
            os.utime(root + member.path, (member.mtime, member.mtime), follow_symlinks=False)
    counts = {}
    for member in placed:
        counts[member.kind] = counts.get(member.kind, 0) + 1
    return {"source": source, "form": form, "placed": counts,
            "bytes": sum(m.size for m in placed if m.kind == "file"),
            "skipped": skipped}


def place_member(root, member):
    full = root + member.path
    # An archive need not list every directory; the checks above ruled out links on the way.
    os.makedirs(os.path.dirname(full), mode=0o755, exist_ok=True)
    if member.kind == "dir":
        if not member.merged:
            os.mkdir(full)
            os.lchown(full, member.uid, member.gid)
            os.chmod(full, member.mode)
        return
    if member.kind == "symlink":
        os.symlink(member.target, full)
    elif member.kind == "hardlink":
        os.link(root + member.target, full, follow_symlinks=False)
        return
    elif member.kind == "fifo":
        os.mkfifo(full, 0o600)
    else:
        fd = os.open(full, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "wb") as out, member.open() as data:
            while True:
                block = data.read(1 << 20)
                if not block:
                    break
                out.write(block)
    os.lchown(full, member.uid, member.gid)
    if member.kind != "symlink":
        os.chmod(full, member.mode)
