#!/usr/bin/env bash
# A run with HOME at an empty folder creates the data folder (0700) and writes the log file there.
set -euo pipefail
binary=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
output=$(env -u XDG_DATA_HOME HOME="$home" QUELVARN_LOG=debug "$binary" --version)
[[ "$output" == "quelvarn-desktop 1.1.0-beta.4" ]] || { echo "unexpected version output: $output"; exit 1; }
data="$home/.local/share/com.quelvarn.desktop"
[[ -d "$data" ]] || { echo "no data folder at $data"; exit 1; }
mode=$(stat -c %a "$data")
[[ "$mode" == 700 ]] || { echo "data folder mode $mode"; exit 1; }
[[ -f "$data/logs/quelvarn.log" ]] || { echo "no log file"; exit 1; }
echo "first run ok"
