#!/bin/ash
# shellcheck shell=dash  # busybox's ash, which shellcheck reads as dash
# The machine's init in the initramfs: the kernel's interfaces, the modules, the persistent disk,
# which it then moves onto "/" as the device's root, with the machine's own files on a mount of
# their own at /vm; the boot goes on in /vm/boot.sh there. Each step that the host looks for is a
# console line beginning "@@vm ".
export PATH=/vm/bin:/bin
# shellcheck source=/dev/null  # written by the host into the initramfs
. /vm/config
mark() { echo "@@vm $*" > /dev/console; }
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# Held (vm.hold: the host saves the machine here and restores it for each boot), init waits for
# the host's word before the disk's driver and what follows it load: the saved kernel has seen
# no disk, and each restored one reads its own.
hold=
grep -qw vm.hold /proc/cmdline && hold=1
[ -n "$hold" ] || mark boot
modules=
disk_modules=
while read -r m; do
  if [ -n "$disk_modules" ] || [ "$m" = "$VM_DISK_MODULE" ]; then
    disk_modules="$disk_modules /lib/modules/$m"
  else
    modules="$modules /lib/modules/$m"
  fi
done < /lib/modules/order
# shellcheck disable=SC2086  # a word a module
vm-insmod $modules
if [ -n "$hold" ]; then
  # shellcheck disable=SC2046  # the block devices' names, a word each
  mark hold $(ls /sys/block)
  read -r _ < /dev/console
  mark boot
fi
# shellcheck disable=SC2086  # a word a module
vm-insmod $disk_modules
[ "$VM_PROBE" = 1 ] && { mark probe; exec vm-poweroff; }
n=0
while [ ! -b "$VM_DISK" ] && [ $n -lt 50 ]; do sleep 1; n=$((n + 1)); done
if ! mount -t ext4 "$VM_DISK" /disk || ! mount -o bind /vm /disk/vm; then
  mark disk-failed
  exec vm-poweroff
fi
for m in dev proc sys; do mount -o move /$m /disk/$m; done
exec vm-switch-root /disk /vm/boot.sh
