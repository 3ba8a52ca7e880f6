#!@SHELL@
# shellcheck shell=dash
# Stand-in for the watchdog command: records its arguments and the processes alive at that
# moment, which is the last thing the upgrader does.
# include record.sh
# include await-feeders.sh
record /.sandbox/watchdog "$@"
await_feeders
for d in /proc/[0-9]*; do
  pid=${d#/proc/}
  [ "$pid" = "$$" ] && continue
  state=$(grep '^State:' "$d/status" 2>/dev/null | cut -f2 | cut -c1)
  name=$(cat "$d/comm" 2>/dev/null)
  [ -n "$state" ] && record /.sandbox/processes "$pid" "$state" "$name"
done
exit 0
