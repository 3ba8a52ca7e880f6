# shellcheck shell=dash
record() {
  _file=$1; shift
  { printf '%s\n' "$#"; for _a in "$@"; do printf '%s\n%s\n' "${#_a}" "$_a"; done; } >> "$_file"
}
