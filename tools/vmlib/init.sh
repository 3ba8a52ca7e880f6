#!/bin/ash
# The machine's init in the initramfs: the kernel's interfaces, the modules, the persistent disk,
# which it then moves onto "/" as the device's root, with the machine's own files on a mount of
# their own at /vm; the boot goes on in /vm/boot.sh there. Each step that the host looks for is a
# console line beginning "@@vm ".
export PATH=/vm/bin:/bin
. /vm/config
mark() { echo "@@vm $*" > /dev/console; }
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mark boot
modules=
for m in $(cat /lib/modules/order); do modules="$modules /lib/modules/$m"; done
vm-insmod $modules
[ "$VM_PROBE" = 1 ] && { mark probe; exec vm-poweroff; }
n=0
while [ ! -b "$VM_DISK" ] && [ $n -lt 50 ]; do sleep 1; n=$((n + 1)); done
if ! mount -t ext4 "$VM_DISK" /disk || ! mount -o bind /vm /disk/vm; then
  mark disk-failed
  exec vm-poweroff
fi
for m in dev proc sys; do mount -o move /$m /disk/$m; done
exec vm-switch-root /disk /vm/boot.sh
