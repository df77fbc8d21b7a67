#!/usr/bin/env bash
# `cmake --install` of the build tree: the icon set in the hicolor theme, a desktop entry that
# desktop-file-validate accepts, and a prefix that runs on its own: the installed program finds the
# installed llama-server and whisper-cli and reads a PDF (through the installed worker program), and
# still does after the prefix is moved.
#   install_test.sh <build folder>
set -uo pipefail
export LC_ALL=C QUELVARN_LOG=off
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset XDG_DATA_HOME QUELVARN_LLAMA_SERVER QUELVARN_WHISPER_CLI
export HOME="$work/home"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    echo "FAIL: cmake --install"
    exit 1
fi

for size in 16 32 48 128 256; do
    icon="$work/prefix/share/icons/hicolor/${size}x${size}/apps/quelvarn-desktop.png"
    [[ $(head -c 8 "$icon" 2>/dev/null | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] || fail "no PNG at $icon"
done
entry="$work/prefix/share/applications/quelvarn-desktop.desktop"
if ! command -v desktop-file-validate >/dev/null; then
    fail "desktop-file-validate is missing (Debian package desktop-file-utils; scripts/setup installs it)"
elif ! desktop-file-validate "$entry"; then
    fail "desktop-file-validate refused $entry"
fi
for line in 'Name=Quelvarn' 'Exec=quelvarn-desktop' 'Icon=quelvarn-desktop' 'Comment=Quelvarn desktop application.'; do
    grep -qxF "$line" "$entry" || fail "$entry lacks the line $line"
done
grep -q '^Categories=.' "$entry" || fail "$entry names no categories"

# A one-page PDF; the reader rebuilds its missing cross-reference table.
printf '%s\n' '%PDF-1.4' '1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj' \
    '2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj' \
    '3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R' \
    '/Resources << /Font << /F1 5 0 R >> >> >> endobj' \
    '4 0 obj << /Length 44 >> stream' 'BT /F1 24 Tf 72 700 Td (Installed reader) Tj ET' 'endstream endobj' \
    '5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj' 'trailer << /Root 1 0 R >>' '%%EOF' \
    >"$work/page.pdf"

companions="$build/apps/lib/Quelvarn"
for prefix in "$work/prefix" "$work/moved"; do
    [[ $prefix == "$work/moved" ]] && mv "$work/prefix" "$work/moved"
    program="$prefix/bin/quelvarn-desktop"
    [[ -x "$prefix/lib/quelvarn/quelvarn-pdf-worker" ]] || fail "no PDF worker program in $prefix/lib/quelvarn"
    read=$("$program" --data-dir "$work/data" document read "$work/page.pdf" 2>&1)
    grep -q 'Installed reader' <<<"$read" || fail "$program did not read the PDF: $read"
    if [[ -x $companions/llama.cpp/llama-server ]]; then
        status=$("$program" --data-dir "$work/data" runtime status 2>&1)
        grep -qxF "path         $prefix/bin/../lib/Quelvarn/llama.cpp/llama-server" <<<"$status" ||
            fail "$program did not find its llama-server: $status"
        grep -q '^backend      llama\.cpp ' <<<"$status" || fail "the installed llama-server did not answer: $status"
    else
        echo "llama-server is not built (scripts/build-llama-server): its check is skipped"
    fi
    if [[ -x $companions/whisper.cpp/whisper-cli ]]; then
        voice=$("$program" --data-dir "$work/data" voice status 2>&1)
        grep -qF "backend   $prefix/bin/../lib/Quelvarn/whisper.cpp/whisper-cli" <<<"$voice" ||
            fail "$program did not find its whisper-cli: $voice"
    else
        echo "whisper-cli is not built (scripts/build-whisper-cli): its check is skipped"
    fi
done

((failures == 0)) || exit 1
echo "install test passed"
