# shellcheck shell=dash
await_feeders() {
  [ -s /.sandbox/@FEEDER_NAME@ ] || return 0
  _want=$(cat /.sandbox/@FEEDER_NAME@)
  _tries=0
  while :; do
    _pending=
    for _d in /proc/[0-9]*; do
      [ "$(cat "$_d/comm" 2>/dev/null)" = "$_want" ] || continue
      [ -e "/.sandbox/@FEEDER_NOTED@${_d#/proc/}" ] && continue
      grep -q '^State:.[ZX]' "$_d/status" 2>/dev/null || _pending=1
    done
    if [ -z "$_pending" ] && [ -e /.sandbox/@FEEDER_PLACED@ ] &&
        grep -q ' &$' /.sandbox/commands 2>/dev/null; then
      _pending=1
      for _n in /.sandbox/@FEEDER_NOTED@*; do
        [ -e "$_n" ] && _pending=
      done
    fi
    [ -z "$_pending" ] && return 0
    # shellcheck disable=SC2170  # the number is put in place of its name
    if [ "$_tries" -ge @FEEDER_WAIT_SECONDS@ ]; then
      : >> /.sandbox/@FEEDER_UNNOTED@
      return 0
    fi
    sleep 1
    _tries=$((_tries + 1))
  done
}
