"""The ARM machine: qemu's virt board (software emulation only) with Debian's armhf armmp kernel,
the device's upgrader as it ships (musl, static, MinSizeRel, for the ARM926EJ-S), busybox 1.17.4
built for ARM, and the machine's own programs compiled by Debian's ARM cross compiler.

The board has no watchdog device: the kernel's softdog stands in, and it restarts the machine
the way a hardware one does (qemu with -no-reboot then exits). Its disk is virtio over PCI, as
qemu gives the board for if=virtio: highmem=off keeps the PCI configuration space below 4 GiB,
where a kernel without large physical addresses (armmp, not armmp-lpae) can reach it; without
it the PCI host is refused and no disk appears."""

from vmlib import foreign_apt

DEBIAN_ARCH = "armhf"
KERNEL_PACKAGE = "linux-image-armmp"
KERNEL_IMAGE = "boot/vmlinuz-*"
QEMU = "qemu-system-arm"
MACHINE = ("-machine", "virt,highmem=off", "-cpu", "cortex-a15")
CONSOLE = "ttyAMA0"
# virtio_pci brings its legacy and modern halves; virtio and virtio_ring are built in.
MODULES = ("softdog", "virtio_pci", "virtio_blk", "crc32c_generic", "ext4")
WATCHDOG_MODULE = "softdog"
DISK_DEVICE = "/dev/vda"
# The tree of the device's build, configured as it ships (tools/build-tree, tools/run-tests).
UPGRADER_BUILD = "device"
# The machine's programs need nothing of the 2.6.35 floor (the kernel is today's): glibc's
# static ARMv5 build runs there, and under qemu-arm -cpu arm926 too.
GUEST_CC = ("arm-linux-gnueabi-gcc",)
BUSYBOX_ARCH = "arm"  # tools/build-busybox --arch
USER_EMULATOR = ("qemu-arm", "-cpu", "arm926")

APT_OPTIONS = foreign_apt.options(DEBIAN_ARCH)


def apt_lists():
    """The armhf package lists that APT_OPTIONS point at, fetched when missing or old."""
    foreign_apt.update_lists(DEBIAN_ARCH)
