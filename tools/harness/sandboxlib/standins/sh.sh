#!@SHELL@
# shellcheck shell=dash
# /bin/sh of the sandbox: notes every command that reaches the shell, then runs the real shell
# (dash, or a device-era ash) on it.
if [ "$1" = "-c" ]; then
  if [ "$2" = "--" ]; then _cmd=$3; else _cmd=$2; fi
  printf '%s\n%s\n' "${#_cmd}" "$_cmd" >> /.sandbox/commands
fi
exec @SHELL@ "$@"
