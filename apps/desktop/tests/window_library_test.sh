#!/usr/bin/env bash
# The window layer and the PDF reader are libraries that only their roles open: a copy of the install
# without them (or with a broken window library) still answers on the command line, the window role
# names its library and the loader's reason, and PDF reading fails alone with the same kind of message.
# With the window library in place and no display, the window role gets as far as GTK, so every symbol
# of the library resolved against the executable. The executable itself links neither the window's
# libraries nor libcurl or the PDF library, which are opened when needed (libcurl at the first transfer,
# so a command that transfers nothing never loads it). PDFs are read by the worker program beside the
# libraries, which needs neither; without it, by the executable's own worker role.
#   window_library_test.sh <quelvarn-desktop> <libquelvarn-window.so> <libquelvarn-pdf.so> <quelvarn-pdf-worker>
set -uo pipefail
export LC_ALL=C QUELVARN_LOG=off
binary=$1
library=$2
pdf_library=$3
pdf_worker=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset XDG_DATA_HOME DISPLAY WAYLAND_DISPLAY
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

root="$work/install"
mkdir -p "$root/bin" "$root/lib/quelvarn"
cp "$binary" "$root/bin/quelvarn-desktop"
cp "$library" "$root/lib/quelvarn/libquelvarn-window.so"
cp "$pdf_library" "$root/lib/quelvarn/libquelvarn-pdf.so"
cp "$pdf_worker" "$root/lib/quelvarn/quelvarn-pdf-worker"
program="$root/bin/quelvarn-desktop"
wanted="$root/bin/../lib/quelvarn/libquelvarn-window.so"
wanted_pdf="$root/bin/../lib/quelvarn/libquelvarn-pdf.so"
printf 'plain text\n' >"$work/notes.pdf"
# A one-page PDF; the reader rebuilds its missing cross-reference table.
printf '%s\n' '%PDF-1.4' '1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj' \
    '2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj' \
    '3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R' \
    '/Resources << /Font << /F1 5 0 R >> >> >> endobj' \
    '4 0 obj << /Length 43 >> stream' 'BT /F1 24 Tf 72 700 Td (Worker reads) Tj ET' 'endstream endobj' \
    '5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj' 'trailer << /Root 1 0 R >>' '%%EOF' \
    >"$work/page.pdf"
pdf_detail() { # the reader's failure text in the PDF worker's reply
    sed -n 2p "$work/out" | sed -n 's/^QUELVARN-PDF-REPLY {"pages":null,"failure":{"kind":"unreadable","detail":"\(.*\)"}}$/\1/p'
}

run() { # run ARGS...: fresh HOME; output in $work/out and $work/err, status in $status
    export HOME="$work/home-$RANDOM$RANDOM"
    mkdir -p "$HOME"
    "$program" "$@" >"$work/out" 2>"$work/err"
    status=$?
}

if ldd "$program" | grep -Ei 'gtk|gdk|webkit|soup|curl|poppler'; then
    fail "the executable links libraries that only some roles need"
fi
# The sanitizer build compiles a module's sources in batches, so the worker's object drags its batch
# neighbours (and their libraries) in; the shipped program is built from single sources.
worker_libraries='gtk|gdk|webkit|soup|curl|sqlite|spdlog'
# Read whole: grep -q would stop reading early, and ldd's broken pipe would fail the test under pipefail.
[[ $(ldd "$program") == *libasan* ]] && worker_libraries='gtk|gdk|webkit|soup|curl'
if ldd "$root/lib/quelvarn/quelvarn-pdf-worker" | grep -Ei "$worker_libraries"; then
    fail "the PDF worker program links libraries it does not need"
fi

run
[[ $status == 101 && $(cat "$work/err") == "error while building Quelvarn: cannot open the display" ]] ||
    fail "window role with its library: status $status: $(head -c 300 "$work/err")"

run __quelvarn-pdf-worker text "$work/notes.pdf"
detail=$(pdf_detail)
[[ $status == 0 && -n $detail && $detail != *"cannot load"* ]] || fail "PDF worker with its library: $(head -c 300 "$work/out")"

rm "$root/lib/quelvarn/libquelvarn-window.so" "$root/lib/quelvarn/libquelvarn-pdf.so"
run __quelvarn-pdf-worker text "$work/notes.pdf"
[[ $status == 0 && $(pdf_detail) == "cannot load the PDF library $wanted_pdf: $wanted_pdf: cannot open shared object file: No such file or directory" ]] ||
    fail "PDF worker without its library: status $status: $(head -c 300 "$work/out")"
run document read "$work/page.pdf"
[[ $status == 0 ]] && grep -q 'Worker reads' "$work/out" ||
    fail "document read through the worker program: status $status: $(head -c 300 "$work/err")"
rm "$root/lib/quelvarn/quelvarn-pdf-worker"
run document read "$work/page.pdf"
[[ $status == 1 ]] && grep -qF "page.pdf could not be read: cannot load the PDF library $wanted_pdf: " "$work/err" ||
    fail "document read without the worker program: status $status: $(head -c 300 "$work/err")"
run
[[ $status == 101 && ! -s "$work/out" ]] || fail "window role without its library: status $status"
grep -qxF "cannot load the window library $wanted: $wanted: cannot open shared object file: No such file or directory" \
    "$work/err" || fail "missing library message: $(head -c 300 "$work/err")"

run --version
[[ $status == 0 && $(cat "$work/out") == "quelvarn-desktop 1.1.0-beta.4" ]] || fail "--version without the libraries: status $status"
run runtime status
[[ $status == 0 && -s "$work/out" ]] || fail "runtime status without the libraries: status $status: $(head -c 300 "$work/err")"

# Commands that build the services but reach no server load no network library, not even with a proxy
# and an extra trusted certificate named in the environment.
for words in "plugin list" "runtime status" "model list"; do
    # shellcheck disable=SC2086 # the words are the command's arguments
    https_proxy=http://proxy.invalid:3128 QUELVARN_CA_FILE="$work/notes.pdf" LD_DEBUG=files run $words
    loaded=$(grep -oE 'calling init: [^ ]*(libcurl|libssl|libgnutls|libnghttp2|libssh2|libkrb5|libldap)[^ ]*' "$work/err")
    [[ $status == 0 && -z $loaded ]] || fail "$words: status $status, loaded: $loaded"
done

echo "not a library" >"$root/lib/quelvarn/libquelvarn-window.so"
run
[[ $status == 101 ]] && grep -qF "cannot load the window library $wanted: " "$work/err" ||
    fail "broken library: status $status: $(head -c 300 "$work/err")"

((failures == 0)) && echo "private libraries ok"
exit $((failures > 0))
