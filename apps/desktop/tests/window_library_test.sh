#!/usr/bin/env bash
# The window layer is a library that only the window role opens: a copy of the install without it (or
# with a broken one) still answers on the command line, and the window role names the library and the
# loader's reason. With the library in place and no display, the window role gets as far as GTK, so
# every symbol of the library resolved against the executable.
#   window_library_test.sh <quelvarn-desktop> <libquelvarn-window.so>
set -uo pipefail
export LC_ALL=C QUELVARN_LOG=off
binary=$1
library=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset XDG_DATA_HOME DISPLAY WAYLAND_DISPLAY
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

root="$work/install"
mkdir -p "$root/bin" "$root/lib/quelvarn"
cp "$binary" "$root/bin/quelvarn-desktop"
cp "$library" "$root/lib/quelvarn/libquelvarn-window.so"
program="$root/bin/quelvarn-desktop"
wanted="$root/bin/../lib/quelvarn/libquelvarn-window.so"

run() { # run ARGS...: fresh HOME; output in $work/out and $work/err, status in $status
    export HOME="$work/home-$RANDOM$RANDOM"
    mkdir -p "$HOME"
    "$program" "$@" >"$work/out" 2>"$work/err"
    status=$?
}

if ldd "$program" | grep -Ei 'gtk|gdk|webkit|soup'; then
    fail "the executable links window libraries"
fi

run
[[ $status == 101 && $(cat "$work/err") == "error while building Quelvarn: cannot open the display" ]] ||
    fail "window role with its library: status $status: $(head -c 300 "$work/err")"

rm "$root/lib/quelvarn/libquelvarn-window.so"
run
[[ $status == 101 && ! -s "$work/out" ]] || fail "window role without its library: status $status"
grep -qxF "cannot load the window library $wanted: $wanted: cannot open shared object file: No such file or directory" \
    "$work/err" || fail "missing library message: $(head -c 300 "$work/err")"

run --version
[[ $status == 0 && $(cat "$work/out") == "quelvarn-desktop 1.1.0-beta.4" ]] || fail "--version without the library: status $status"
run runtime status
[[ $status == 0 && -s "$work/out" ]] || fail "runtime status without the library: status $status: $(head -c 300 "$work/err")"

echo "not a library" >"$root/lib/quelvarn/libquelvarn-window.so"
run
[[ $status == 101 ]] && grep -qF "cannot load the window library $wanted: " "$work/err" ||
    fail "broken library: status $status: $(head -c 300 "$work/err")"

((failures == 0)) && echo "window library ok"
exit $((failures > 0))
