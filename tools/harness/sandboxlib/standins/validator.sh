#!/bin/sh
# shellcheck shell=dash
# Sandbox stand-in for the validator: records its arguments and the digests of the files they
# name, then exits with the status that the sandbox was told to give (0 unless set), or kills
# itself with the signal it was told to.
record() {
  _file=$1; shift
  { printf '%s\n' "$#"; for _a in "$@"; do printf '%s\n%s\n' "${#_a}" "$_a"; done; } >> "$_file"
}
record /.sandbox/validator "$@"
for f in "$@"; do
  if [ -f "$f" ]; then sum=$(sha256sum < "$f" | cut -d' ' -f1); else sum=missing; fi
  record /.sandbox/validator-digests "$f" "$sum"
done
# The bytes that ran, and those they were given: size and digest of each.
for f in "$0" "$@"; do
  if [ -f "$f" ]; then
    size=$(wc -c < "$f"); sum=$(sha256sum < "$f" | cut -d' ' -f1)
  else
    size=; sum=missing
  fi
  record /.sandbox/validator-files "$f" "$size" "$sum"
done
status=0
signal=
# shellcheck disable=SC2162  # a status and a signal name: no backslashes
[ -r /.sandbox/validator-status ] && { read status; read signal; } < /.sandbox/validator-status
[ -n "$signal" ] && kill -"$signal" $$
exit "$status"
