"""The log of every write and flush the guest sent to its disk, as qemu's blklogwrites driver
writes it beside the disk on the host (the kernel's dm-log-writes format): read back after a
cut, and the disk rebuilt from it as a disk with a volatile write cache could have left it.

The log: a super block in its first sector (magic, version, the entries counted, the sector
size), then the entries, each a header sector (sector, sectors, flags, data length) followed by
a write's data. qemu records a request once the disk file has done it and rewrites the super
block only at a flush (and every 4096 entries, its default), so a killed qemu leaves entries
past the super block's count, and its last one may be torn: the log is read up to the first
header that is blank or runs past the file, and what lies after that is dropped, which a lost
cache may do to any write after the last flush anyway."""

import os
import random
import struct

from vmlib.common import VmError

MAGIC = 0x6A736677736872
VERSION = 1
SUPER = struct.Struct("<QQQI")
ENTRY = struct.Struct("<QQQQ")
FLUSH, FUA, DISCARD, MARK, METADATA = 1, 2, 4, 8, 16
KNOWN_FLAGS = FLUSH | FUA | DISCARD | MARK | METADATA
# The log's own sector: qemu's log-sector-size, given explicitly so that the reading never
# depends on qemu's default.
SECTOR = 512
DRIVER = "blklogwrites"


def escaped(path):
    """path as a value of a qemu option, where a comma is written twice."""
    return path.replace(",", ",,")


def nodes(name, disk, log):
    """qemu's block nodes for the disk at disk with every write and flush to it logged to log (a
    new, empty file made here), the top node named name, which the disk's device reads."""
    with open(log, "wb"):
        pass
    return ["-blockdev", "driver=file,node-name=disk-file,filename=%s" % escaped(disk),
            "-blockdev", "driver=file,node-name=log-file,filename=%s" % escaped(log),
            "-blockdev", "driver=%s,node-name=%s,file=disk-file,log=log-file,"
            "log-sector-size=%d" % (DRIVER, name, SECTOR)]


class Entry:
    """One entry: its place in the log, the disk's byte offset and length it covers, its flags,
    and where its data lies in the log (None for a flush or a discard)."""

    __slots__ = ("index", "offset", "length", "flags", "data_at")

    def __init__(self, index, offset, length, flags, data_at):
        self.index, self.offset, self.length = index, offset, length
        self.flags, self.data_at = flags, data_at

    @property
    def is_write(self):
        return not self.flags & (FLUSH | DISCARD | MARK) and self.length > 0


class Log:
    """A parsed log: counted, the super block's count of entries; entries, all those read
    (counted or not); torn, whether the log ends in something that is not a whole entry."""

    def __init__(self, path, counted, entries, torn):
        self.path, self.counted, self.entries, self.torn = path, counted, entries, torn

    def last_flush(self):
        """The index in entries of the last flush, or -1 when no flush was logged."""
        for i in range(len(self.entries) - 1, -1, -1):
            if self.entries[i].flags & FLUSH:
                return i
        return -1


def read(path, disk_size):
    """The log at path, of a disk of disk_size bytes: empty, or with a blank super block, when
    the guest had sent no flush yet. Refuses (VmError) a log it cannot read: part of a super
    block, another format or sector size, or a counted entry that is not whole or that names
    something outside the disk."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise VmError("cannot read the write log %s: %s" % (path, e.strerror))
    if not data:
        return Log(path, 0, [], False)
    if len(data) < SECTOR:
        raise VmError("the write log %s has no super block (%d bytes)" % (path, len(data)))
    magic, version, counted, sector = SUPER.unpack_from(data, 0)
    # Until the first flush, qemu has written entries but no super block yet.
    if data[:SECTOR] == bytes(SECTOR):
        magic, version, counted, sector = MAGIC, VERSION, 0, SECTOR
    if magic != MAGIC or version != VERSION:
        raise VmError("%s is not a write log of version %d (magic %#x, version %d)"
                      % (path, VERSION, magic, version))
    if sector != SECTOR:
        raise VmError("the write log %s has sectors of %d bytes, not %d" % (path, sector, SECTOR))
    entries, at, torn = [], SECTOR, False
    while at + SECTOR <= len(data):
        where = "entry %d of the write log %s" % (len(entries), path)
        header = data[at:at + ENTRY.size]
        counted_entry = len(entries) < counted
        if header == bytes(ENTRY.size):
            if counted_entry:
                raise VmError("%s is blank, within the super block's count %d" % (where, counted))
            torn = True
            break
        first, sectors, flags, data_len = ENTRY.unpack(header)
        fault = None
        if flags & ~KNOWN_FLAGS:
            fault = "has unknown flags %#x" % flags
        elif (first + sectors) * SECTOR > disk_size:
            fault = "covers sectors %d to %d, past the disk's end" % (first, first + sectors)
        elif flags & FLUSH and sectors:
            fault = "is a flush that covers %d sectors" % sectors
        if fault is not None:
            if counted_entry:
                raise VmError("%s %s" % (where, fault))
            torn = True
            break
        if flags & MARK:
            payload = data_len
        elif flags & (FLUSH | DISCARD):
            payload = 0
        else:
            payload = sectors * SECTOR
        span = -(-payload // SECTOR) * SECTOR
        if at + SECTOR + span > len(data):
            if counted_entry:
                raise VmError("%s runs past the log's end" % where)
            torn = True
            break
        entries.append(Entry(len(entries), first * SECTOR, sectors * SECTOR, flags,
                             at + SECTOR if payload else None))
        at += SECTOR + span
    else:
        torn = at != len(data)
    if len(entries) < counted:
        raise VmError("the write log %s holds %d entries, fewer than its super block's %d"
                      % (path, len(entries), counted))
    return Log(path, counted, entries, torn)


def _apply(entries, log_data, out):
    for e in entries:
        if e.is_write:
            out.seek(e.offset)
            out.write(log_data[e.data_at:e.data_at + e.length])
        # A discarded range keeps what it held: what a disk returns for it is its own, and the
        # machine's disk is not given discard.


def plans(log, count, seed):
    """The states a disk with a volatile cache can leave after the cut that ended log: first the
    disk as of the last flush (every write after it lost), then up to count samples in which
    the writes after it are partly applied, in another order. A write after a flush with FUA is
    durable once done and is kept in every sample; a write is applied whole or not at all (the
    log holds requests, and a disk never tears one below its sectors, which this does not tear
    either). Samples that repeat an earlier state are left out. Each plan: a dict with flush
    (the last flush's entry, -1 for none), after (the writes after it, by entry), kept (those
    applied, in the order applied) and dropped."""
    flush = log.last_flush()
    after = [e.index for e in log.entries[flush + 1:] if e.is_write]
    fua = {i for i in after if log.entries[i].flags & FUA}
    rng = random.Random(seed)
    out = [{"flush": flush, "after": after, "kept": sorted(fua)}]
    seen = {tuple(out[0]["kept"])}
    for _ in range(count):
        kept = [i for i in after if i in fua or rng.random() < 0.5]
        rng.shuffle(kept)
        if tuple(kept) not in seen:
            seen.add(tuple(kept))
            out.append({"flush": flush, "after": after, "kept": kept})
    for p in out:
        p["dropped"] = [i for i in after if i not in p["kept"]]
    return out


BLOCK = 1 << 16


def build(log, plan, base, path):
    """Writes at path the disk of plan: base (the disk as it was before the boot that wrote the
    log) with every entry up to the plan's flush applied, then its kept writes in their order."""
    with open(log.path, "rb") as f:
        data = f.read()
    try:
        with open(base, "rb") as src, open(path, "wb") as out:
            _copy_sparse(src, out)
            _apply(log.entries[:plan["flush"] + 1], data, out)
            _apply([log.entries[i] for i in plan["kept"]], data, out)
    except OSError as e:
        raise VmError("cannot build the disk %s: %s" % (path, e.strerror))


def _copy_sparse(src, out):
    # Sparse as the disk mkfs made is: the disks of a thousand cuts stay small.
    while True:
        block = src.read(BLOCK)
        if not block:
            break
        if block.count(0) == len(block):
            out.seek(len(block), os.SEEK_CUR)
        else:
            out.write(block)
    out.truncate(src.tell())


def copy(source, path):
    """A sparse copy of the disk at source."""
    try:
        with open(source, "rb") as src, open(path, "wb") as out:
            _copy_sparse(src, out)
    except OSError as e:
        raise VmError("cannot copy the disk %s: %s" % (source, e.strerror))


def disk_size(path):
    return os.stat(path).st_size
