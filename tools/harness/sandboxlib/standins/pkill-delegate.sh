#!@SHELL@
# shellcheck shell=dash
# Stand-in for pkill: records its arguments, then hands them to the device-era busybox's pkill.
# include record.sh
# include await-feeders.sh
record /.sandbox/pkill "$@"
await_feeders
exec /bin/busybox pkill "$@"
