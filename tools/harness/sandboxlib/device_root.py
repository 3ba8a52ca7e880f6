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

The tree's own symbolic links at the directories the sandbox fills (a merged /usr's
"lib -> usr/lib", "bin -> usr/bin", a "var/log -> ../tmp") are placed before the sandbox places
anything, and the sandbox's utilities then go through them, as the device's would: the
upgrader's "rm -rf /lib/modules/..." acts on usr/lib/modules. Only a link that leads below
/dev, /proc, /sys, the ramdisk or the sandbox's records is skipped, and the links at /dev,
/proc, /tmp and /.sandbox themselves, which hold the sandbox's mounts.

An archive that names a path outside the tree (absolute, or climbing out with '..'), a member
below one of the tree's own symbolic links, or a hard link to something the archive did not
hold earlier is refused whole: such an archive would write where it has no business to; so is
a member below a file, and an archive that is damaged: a compressed one whose checksum fails
or that ends early, a member's header that is not valid (a tar archive names no checksum of
its data, but each header has one). A tree whose files do not fit the free space of the
simulated root is refused before anything is copied, with both sizes."""

import bz2
import gzip
import lzma
import os
import stat
import tarfile
import zlib

from sandboxlib.common import RAMDISK, RECORDS, SandboxError, free_space, on_root, resolve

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


# The compressions a build system's root filesystem comes in, by their first bytes. Each
# decompressor checks the stream's own checksum when it reaches its end.
COMPRESSIONS = ((b"\x1f\x8b", gzip.open), (b"BZh", bz2.open), (b"\xfd7zXZ\x00", lzma.open))
DAMAGED = (OSError, EOFError, lzma.LZMAError, zlib.error, tarfile.TarError)


class Tracked:
    """An archive's decompressed bytes as tarfile reads them, with the position and the last
    bytes read, so that what follows the archive's last member can be seen."""

    KEEP = 1 << 16  # more than tarfile reads ahead of the header it parses

    def __init__(self, stream):
        self.stream, self.position, self.last = stream, 0, b""

    def read(self, size=-1):
        data = self.stream.read(size)
        self.position += len(data)
        self.last = (self.last + data)[-self.KEEP:]
        return data

    def close(self):
        self.stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def open_stream(path):
    with open(path, "rb") as f:
        magic = f.read(6)
    for prefix, opener in COMPRESSIONS:
        if magic.startswith(prefix):
            return opener(path, "rb")
    return open(path, "rb")


def open_archive(path):
    # As a stream: a compressed archive is read front to back, never sought in.
    stream = Tracked(open_stream(path))
    try:
        return tarfile.open(fileobj=stream, mode="r|"), stream
    except DAMAGED as e:
        stream.close()
        raise SandboxError("--device-root %s is neither a directory nor a tar archive: %s"
                           % (path, e))


def check_end(path, archive, stream):
    """tarfile ends a stream quietly at the first header it cannot read: what follows the last
    member must be the archive's end, zeros, to the end of the stream, whose checksum the
    decompressor then checks."""
    kept = stream.position - archive.offset
    rest = stream.last[len(stream.last) - kept:] if kept > 0 else b""
    while True:
        if rest.strip(b"\0"):
            raise SandboxError("--device-root %s is damaged: the header at byte %d is not "
                               "valid" % (path, archive.offset))
        rest = stream.read(1 << 20)
        if not rest:
            return


def read_archive(path):
    """The members of the archive, in its order; their bytes are read when they are placed."""
    what = "archive %s" % path
    members = []
    archive, stream = open_archive(path)
    with archive, stream:
        try:
            listed = list(enumerate(archive))
            check_end(path, archive, stream)
        except DAMAGED as e:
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
        archive, stream = open_archive(path)
        with archive, stream:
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
    if getattr(member, "skip", None):
        return member.skip
    if getattr(member, "placed_first", False):
        return None
    full = root + member.path
    if os.path.lexists(full):
        if member.kind == "dir" and os.path.isdir(full) and not os.path.islink(full):
            return None  # merges with the sandbox's directory
        return "the sandbox's own"
    return None


def check_parents(root, member, links, kinds):
    """No member goes below one of the tree's symbolic links: the copy would follow it, and an
    absolute target means the host to a process that is not chrooted. Nor below a file."""
    parents = []
    parent = os.path.dirname(member.path)
    while parent != "/":
        parents.append(parent)
        parent = os.path.dirname(parent)
    for parent in reversed(parents):
        if parent in links or os.path.islink(root + parent):
            raise SandboxError("the device root's %s lies below the symbolic link %s"
                               % (member.path, parent))
        kind = kinds.get(parent)
        if kind is None and os.path.lexists(root + parent) and not os.path.isdir(root + parent):
            kind = "file"
        if kind not in (None, "dir"):
            raise SandboxError("the device root's %s lies below %s, which is a %s, not a "
                               "directory" % (member.path, parent, kind))


def pages(size):
    return -(-size // PAGE) * PAGE


class Tree:
    """A device root as read, before anything is placed: its source, form and members."""

    def __init__(self, source):
        self.source = source
        if os.path.isdir(source):
            self.form, self.members = "directory", read_directory(source)
            self.place_all = place_from_directory
        else:
            self.form, self.members = "tar archive", read_archive(source)
            self.place_all = place_from_archive(source)


def read(source):
    return Tree(source)


def leads_to(root, path):
    """The place of HOST_ONLY or SANDBOX_MOUNTS that path leads to on the simulated root, with
    its reason, or None."""
    resolved = resolve(root, path)[len(root):] or "/"
    for top, reason in HOST_ONLY + SANDBOX_MOUNTS:
        if below(resolved, top):
            return "leads to %s: %s" % (top, reason)
    return None


def place_links(root, tree, directories):
    """Places the tree's symbolic links at the directories the sandbox is about to fill
    (directories: their paths on the simulated root), before it fills them, so that its files
    go where the links lead. A link below another of the tree's links is left to the copy,
    which refuses it."""
    links = {m.path for m in tree.members if m.kind == "symlink"}
    for member in sorted(tree.members, key=lambda m: m.path.count("/")):
        if member.kind != "symlink" or member.path not in directories:
            continue
        parent = os.path.dirname(member.path)
        if any(below(parent, link) for link in links if link != member.path):
            continue
        if os.path.lexists(on_root(root, member.path)):  # an archive's earlier member
            os.unlink(on_root(root, member.path))
        os.makedirs(resolve(root, parent), mode=0o755, exist_ok=True)
        os.symlink(member.target, on_root(root, member.path))
        member.skip = leads_to(root, member.path)
        if member.skip:
            os.unlink(on_root(root, member.path))
        else:
            member.placed_first = True
            os.makedirs(resolve(root, member.path), mode=0o755, exist_ok=True)


def place(root, tree, root_size):
    """Copies the tree onto the simulated root (mounted at root, with the sandbox's own files
    already in place) and returns what it placed and skipped: the device_root record."""
    return copy(root, tree.source, tree.form, tree.members, tree.place_all, root_size)


def copy(root, source, form, members, place_all, root_size):
    placed, skipped, links = [], [], set()
    kinds = {}  # every path of the tree so far, skipped or not, with its kind
    for member in members:
        if member.path in kinds:  # an archive's later member of the same name wins
            placed = [m for m in placed if m.path != member.path]
        reason = skip_reason(root, member)
        if member.kind == "hardlink" and member.target not in kinds:
            raise SandboxError("the device root's hard link %s names %s, which the tree does "
                               "not hold before it" % (member.path, member.target))
        if reason is None:
            check_parents(root, member, links, kinds)
        kinds[member.path] = member.kind
        if reason is not None:
            skipped.append({"path": member.path, "kind": member.kind, "reason": reason})
            continue
        # A directory the sandbox has already made keeps its own mode and time (its /proc is a
        # read-only mount).
        member.merged = (os.path.lexists(root + member.path) and
                         not getattr(member, "placed_first", False))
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
        if not getattr(member, "placed_first", False):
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
