#!@SHELL@
# shellcheck shell=dash
# Stand-in for pkill: records its arguments, then signals the processes of this namespace whose
# name matches the pattern (extended regular expression), as pkill does.
# include record.sh
# include await-feeders.sh
record /.sandbox/pkill "$@"
await_feeders
sig=TERM; pattern=; have_pattern=
for a in "$@"; do
  case $a in
    -SIG*) sig=${a#-SIG} ;;
    -[0-9]*) sig=${a#-} ;;
    -*) ;;
    *) pattern=$a; have_pattern=1 ;;
  esac
done
if [ -z "$have_pattern" ]; then
  echo "pkill: no matching criteria specified" >&2
  exit 2
fi
status=1
for d in /proc/[0-9]*; do
  pid=${d#/proc/}
  [ "$pid" = "$$" ] && continue
  name=$(cat "$d/comm" 2>/dev/null) || continue
  if printf '%s\n' "$name" | grep -Eq -- "$pattern"; then
    if kill -"$sig" "$pid" 2>/dev/null; then
      status=0
      record /.sandbox/kills "$pid" "$sig" "$name"
    fi
  fi
done
exit $status
