"""The kernel: Debian's current kernel package of the architecture, fetched with apt-get download
and unpacked with dpkg-deb -x into the build tree (nothing is installed), of which the image and
the modules the machine needs are kept, in build/vm/kernel/ARCH/PACKAGE_VERSION/.

The package ships no modules.dep (depmod writes it at installation), so the dependencies are read
where depmod reads them: the "depends=" field of each module's .modinfo section."""

import dataclasses
import fcntl
import glob
import os
import shutil
import subprocess
import tempfile

from vmlib.common import CACHE, Unavailable, VmError, replace_file, run

DONE = "done"
ORDER = "modules.order"  # the kept modules, one file name a line, in loading order


@dataclasses.dataclass(frozen=True)
class Kernel:
    package: str
    version: str
    image: str
    modules: tuple  # paths of the module files, dependencies before their users


def apt(*command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise Unavailable("%s failed: %s" % (" ".join(command), result.stderr.strip()))
    return result.stdout


def resolve(arch):
    """The versioned package the metapackage depends on, and its candidate version."""
    if arch.apt_lists is not None:
        arch.apt_lists()
    depends = apt("apt-cache", *arch.apt_options, "depends",
                  arch.kernel_package + ":" + arch.debian_arch)
    name = None
    for line in depends.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == "Depends:" and words[1].startswith("linux-image-"):
            name = words[1].split(":")[0]
            break
    if name is None:
        raise Unavailable("apt-cache names no kernel package for %s" % arch.kernel_package)
    policy = apt("apt-cache", *arch.apt_options, "policy", name + ":" + arch.debian_arch)
    version = next((line.split()[1] for line in policy.splitlines()
                    if line.strip().startswith("Candidate:")), None)
    if version in (None, "(none)"):
        raise Unavailable("apt has no candidate version of %s" % name)
    return name, version


def elf_section(path, wanted):
    """The bytes of one section of an ELF file (32 or 64 bits, either byte order), or b""."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF":
        raise VmError("%s is not an ELF file (a compressed module?)" % path)
    wide, order = data[4] == 2, "little" if data[5] == 1 else "big"
    number = lambda at, size: int.from_bytes(data[at:at + size], order)
    if wide:
        shoff, shentsize = number(40, 8), number(58, 2)
        shnum, shstrndx = number(60, 2), number(62, 2)
    else:
        shoff, shentsize = number(32, 4), number(46, 2)
        shnum, shstrndx = number(48, 2), number(50, 2)

    def section(i):
        at = shoff + i * shentsize
        if wide:
            return number(at, 4), number(at + 24, 8), number(at + 32, 8)
        return number(at, 4), number(at + 16, 4), number(at + 20, 4)

    _, names_at, names_size = section(shstrndx)
    names = data[names_at:names_at + names_size]
    for i in range(shnum):
        name_at, offset, size = section(i)
        if names[name_at:names.index(b"\0", name_at)] == wanted:
            return data[offset:offset + size]
    return b""


def depends(path):
    for field in elf_section(path, b".modinfo").split(b"\0"):
        if field.startswith(b"depends="):
            return [d for d in field[8:].decode().split(",") if d]
    return []


def module_name(file_name):
    return os.path.basename(file_name).split(".ko")[0].replace("-", "_")


def closure(tree, wanted):
    """The module files of the wanted modules and of what they depend on, dependencies first.
    A module that is built into the kernel (modules.builtin) needs no file."""
    base = glob.glob(os.path.join(tree, "lib", "modules", "*"))
    if len(base) != 1:
        raise VmError("the kernel package holds %d module trees, not one" % len(base))
    files = {}
    for directory, _, names in os.walk(base[0]):
        for n in names:
            if ".ko" in n:
                files[module_name(n)] = os.path.join(directory, n)
    builtin = set()
    builtin_list = os.path.join(base[0], "modules.builtin")
    if os.path.exists(builtin_list):
        with open(builtin_list) as f:
            builtin = {module_name(line.strip()) for line in f if line.strip()}
    ordered, seen = [], set()

    def visit(name):
        name = name.replace("-", "_")
        if name in seen or name in builtin:
            return
        seen.add(name)
        if name not in files:
            raise VmError("the kernel package has no module %s" % name)
        for dependency in depends(files[name]):
            visit(dependency)
        ordered.append(files[name])

    for name in wanted:
        visit(name)
    return ordered


def fetch(arch):
    """The kernel of the architecture, from the cache or fetched into it."""
    package, version = resolve(arch)
    key = "%s_%s_%s" % (package, version.replace(":", "%3a"), "-".join(arch.modules))
    cache = os.path.join(CACHE, "kernel", arch.name, key)
    os.makedirs(os.path.dirname(cache), exist_ok=True)
    # Runs started together fetch once: the others wait here and find it done.
    with open(os.path.join(os.path.dirname(cache), ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(os.path.join(cache, DONE)):
            unpack(arch, package, version, cache)
    with open(os.path.join(cache, ORDER)) as f:
        modules = tuple(os.path.join(cache, "modules", line.strip()) for line in f if line.strip())
    return Kernel(package, version, os.path.join(cache, "vmlinuz"), modules)


def unpack(arch, package, version, cache):
    os.makedirs(os.path.dirname(cache), exist_ok=True)
    with tempfile.TemporaryDirectory(dir=os.path.dirname(cache)) as work:
        download = subprocess.run(
            ["apt-get", *arch.apt_options, "download", "-q",
             "%s:%s=%s" % (package, arch.debian_arch, version)],
            cwd=work, capture_output=True, text=True)
        debs = glob.glob(os.path.join(work, "*.deb"))
        if download.returncode != 0 or len(debs) != 1:
            raise Unavailable("apt-get download %s failed: %s"
                              % (package, download.stderr.strip() or "no package file"))
        tree = os.path.join(work, "tree")
        run("dpkg-deb", "-x", debs[0], tree)
        images = glob.glob(os.path.join(tree, arch.kernel_image))
        if len(images) != 1:
            raise VmError("%s holds %d kernel images (%s)" % (package, len(images),
                                                              arch.kernel_image))
        modules = closure(tree, arch.modules)
        keep = os.path.join(work, "keep")
        os.makedirs(os.path.join(keep, "modules"))
        shutil.copy2(images[0], os.path.join(keep, "vmlinuz"))
        names = []
        for m in modules:
            shutil.copy2(m, os.path.join(keep, "modules", os.path.basename(m)))
            names.append(os.path.basename(m))
        with open(os.path.join(keep, ORDER), "w") as f:
            f.write("".join(n + "\n" for n in names))
        shutil.rmtree(cache, ignore_errors=True)
        os.replace(keep, cache)
    replace_file(os.path.join(cache, DONE), ("%s %s\n" % (package, version)).encode())
