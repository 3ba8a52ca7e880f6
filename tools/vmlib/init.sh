#!/bin/ash
# The machine's init: the kernel's interfaces, the modules, the persistent disk's /etc and /tmp,
# then what the device's boot script does (the ramdisk, the system log, the service manager, the
# upgrade file and the feeder in place) and the upgrader, run as the device runs it. Each step
# that the host looks for is a console line beginning "@@vm ".
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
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
for m in $(cat /lib/modules/order); do
  if [ -n "$disk_modules" ] || [ "$m" = "$VM_DISK_MODULE" ]; then
    disk_modules="$disk_modules /lib/modules/$m"
  else
    modules="$modules /lib/modules/$m"
  fi
done
vm-insmod $modules
if [ -n "$hold" ]; then
  mark hold $(ls /sys/block)
  read -r word < /dev/console
  mark boot
fi
vm-insmod $disk_modules
[ "$VM_PROBE" = 1 ] && { mark probe; exec vm-poweroff; }
n=0
while [ ! -b "$VM_DISK" ] && [ $n -lt 50 ]; do sleep 1; n=$((n + 1)); done
if ! mount -t ext4 "$VM_DISK" /disk; then
  mark disk-failed
  exec vm-poweroff
fi
mount -o bind /disk/etc /etc
mount -o bind /disk/tmp /tmp
if [ -e /etc/upgrade_started ]; then mark marker present; else mark marker absent; fi
find /tmp -type f | while read -r f; do mark tmp "$f" "$(wc -c < "$f")"; done

# The device's boot script.
mkdir -p /tmp/ramdisk
mount /tmp/ramdisk
vm-logd &
while [ ! -S /dev/log ]; do sleep 1; done
service-manager &
cp /vm/upgrade.img "/tmp/ramdisk/ud$(vm-stamp).img"
[ -e /tmp/wd-feeder ] || cp /vm/wd-feeder /tmp/wd-feeder
vm-watch /tmp/kernel_image "$VM_LARGEST_SIZE" &
mark upgrader-start
/usr/sbin/upgrader /tmp/wd-feeder
mark upgrader-exit $?
if [ -e /etc/upgrade_started ]; then mark marker-at-end present; else mark marker-at-end absent; fi
mark service-manager "$(cat /.sandbox/service-manager 2>/dev/null)"
while :; do sleep 60; done
