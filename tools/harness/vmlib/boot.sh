#!/bin/ash
# shellcheck shell=dash  # busybox's ash, which shellcheck reads as dash
# The init on the disk's root, run as process 1 once init.sh has moved the disk onto "/": the
# device's kernel release, the stand-ins' own mount, the disk's state at boot, then what the
# device's boot script does (the ramdisk, the system log, the service manager, the upgrade file
# and the feeder in place), the free space that --free-space asks for, and the upgrader, run as
# the device runs it.
export PATH=/vm/bin:/usr/sbin:/usr/bin:/sbin:/bin
# shellcheck source=/dev/null  # written by the host into the initramfs
. /vm/config
FILLER=/vm-filler
mark() { echo "@@vm $*" > /dev/console; }
# The release the device reports, which the clean-up reads; uname still answers the kernel's.
mount -o bind /vm/proc-version /proc/version
# The service manager's stand-in keeps its record here, off the root the space gate measures.
mount -t tmpfs -o size=64k,mode=755 stand-ins /.sandbox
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
# Filled once, on the boot that finds the disk new: a retry finds the space its cut left.
if [ -n "$VM_FREE_SPACE" ] && [ ! -e "$FILLER" ]; then
  vm-fill "$FILLER" "$VM_FREE_SPACE" || { mark fill-failed; exec vm-poweroff; }
else
  vm-fill "$FILLER"
fi
mark upgrader-start
/usr/sbin/upgrader /tmp/wd-feeder
mark upgrader-exit $?
if [ -e /etc/upgrade_started ]; then mark marker-at-end present; else mark marker-at-end absent; fi
mark service-manager "$(cat /.sandbox/service-manager 2>/dev/null)"
while :; do sleep 60; done
