#!/bin/ash
# shellcheck shell=dash  # busybox's ash, which shellcheck reads as dash
# /bin/sh of the machine: says on the console which command the upgrader has the shell run, then
# runs it with the device-era ash.
if [ "$1" = "-c" ]; then
  if [ "$2" = "--" ]; then _cmd=$3; else _cmd=$2; fi
  echo "@@vm cmd $_cmd" | tr '\n' ' ' > /dev/console
  echo > /dev/console
fi
exec /bin/ash "$@"
