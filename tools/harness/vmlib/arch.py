"""What differs from one architecture to the next, one record each: a new architecture is one
more entry of ARCHES."""

import dataclasses
import os

from vmlib import arm
from vmlib.common import BUILD


@dataclasses.dataclass(frozen=True)
class Arch:
    name: str
    # The kernel: Debian's metapackage, its architecture, and where the image lies in it.
    kernel_package: str
    debian_arch: str
    kernel_image: str  # glob below the unpacked package
    # qemu: the program, the machine and processor, the console the kernel writes to, the
    # devices besides the disk, and what else the kernel's command line needs.
    qemu: str
    machine: tuple
    console: str
    devices: tuple
    append: tuple
    # Modules the machine needs, by name, loaded in this order with their dependencies first:
    # the watchdog, the disk and its filesystem (ext4 asks for crc32c only as a soft dependency).
    modules: tuple
    watchdog_module: str
    disk_device: str
    # The upgrader, as the device-era build of this architecture produces it: the tree of
    # tools/build-tree (and of tools/run-tests), which holds its configuration.
    upgrader_build: str
    # The compiler of the machine's own programs (static), and Debian's static busybox whose
    # watchdog applet plays the device's watchdog in the test of the applet.
    guest_cc: tuple
    applet_busybox: str
    # Whether this host can run the machine with KVM at all.
    kvm_capable: bool
    # Options for apt-cache and apt-get download (a foreign architecture's package lists), and
    # what fetches those lists first when they are missing or old.
    apt_options: tuple = ()
    apt_lists: object = None
    # tools/build-busybox's --arch, and what runs one of the machine's programs on this host
    # (busybox, to list its applets).
    busybox_arch: str = "x86"
    user_emulator: tuple = ()

    def upgrader(self):
        return os.path.join(BUILD, self.upgrader_build, "driver", "upgrader")


X86 = Arch(
    name="x86",
    kernel_package="linux-image-amd64",
    debian_arch="amd64",
    kernel_image="boot/vmlinuz-*",
    qemu="qemu-system-x86_64",
    machine=("-machine", "pc", "-cpu", "qemu64"),
    console="ttyS0",
    devices=("-device", "i6300esb"),
    append=(),
    modules=("i6300esb", "virtio_pci", "virtio_blk", "crc32c_generic", "ext4"),
    watchdog_module="i6300esb",
    disk_device="/dev/vda",
    upgrader_build="musl-x86",
    guest_cc=("musl-gcc",),
    applet_busybox="/bin/busybox",
    kvm_capable=True,
)

ARM = Arch(
    name="arm",
    kernel_package=arm.KERNEL_PACKAGE,
    debian_arch=arm.DEBIAN_ARCH,
    kernel_image=arm.KERNEL_IMAGE,
    qemu=arm.QEMU,
    machine=arm.MACHINE,
    console=arm.CONSOLE,
    devices=(),
    append=(),
    modules=arm.MODULES,
    watchdog_module=arm.WATCHDOG_MODULE,
    disk_device=arm.DISK_DEVICE,
    upgrader_build=arm.UPGRADER_BUILD,
    guest_cc=arm.GUEST_CC,
    applet_busybox=None,  # the watchdog applet's side is shown on x86
    kvm_capable=False,
    apt_options=arm.APT_OPTIONS,
    apt_lists=arm.apt_lists,
    busybox_arch=arm.BUSYBOX_ARCH,
    user_emulator=arm.USER_EMULATOR,
)

ARCHES = {a.name: a for a in (X86, ARM)}
DEFAULT = X86.name
