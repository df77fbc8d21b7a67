#!/usr/bin/env bash
# The roles, outputs and exit statuses of the built program. Every run has HOME at a fresh folder.
set -uo pipefail
export LC_ALL=C
binary=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset XDG_DATA_HOME QUELVARN_UPDATE_URL
# The command line builds its services, which log to standard error; the runs below check only the
# command's own output.
export QUELVARN_LOG=off
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run ARGS...: fresh HOME; standard output in $work/out, standard error in $work/err, status in $status.
run() {
    export HOME="$work/home-$RANDOM$RANDOM"
    mkdir -p "$HOME"
    "$binary" "$@" >"$work/out" 2>"$work/err"
    status=$?
}
expect() { # expect STATUS STDOUT STDERR (exact texts; printf escapes allowed) -- description
    local want_status=$1 want_out=$2 want_err=$3 what=$4
    [[ $status == "$want_status" ]] || fail "$what: status $status, wanted $want_status"
    cmp -s "$work/out" <(printf "$want_out") || fail "$what: unexpected standard output: $(head -c 300 "$work/out")"
    cmp -s "$work/err" <(printf "$want_err") || fail "$what: unexpected standard error: $(head -c 300 "$work/err")"
}

# --- version and help
for args in "--version" "-V" "--version --model x"; do
    run $args
    expect 0 'quelvarn-desktop 1.1.0-beta.4\n' '' "$args"
done
# The shorter name beside the program runs the same program.
short="$(dirname "$binary")/quelvarn"
[[ -L "$short" ]] || fail "no quelvarn link beside quelvarn-desktop"
[[ "$("$short" --version 2>/dev/null)" == "$("$binary" --version 2>/dev/null)" ]] || fail "quelvarn --version differs"
run help
cp "$work/out" "$work/help"
[[ $status == 0 && $(wc -c <"$work/help") == 4962 && ! -s "$work/err" ]] || fail "help: status $status, $(wc -c <"$work/help") bytes"
[[ $(head -1 "$work/help") == "Quelvarn plugin commands" && $(tail -c 2 "$work/help" | od -An -c | tr -d ' ') == '\n\n' ]] ||
    fail "help text shape"
for args in --help -h "--data-dir /elsewhere --help"; do
    run $args
    cmp -s "$work/out" "$work/help" && [[ $status == 0 ]] || fail "$args does not print the help text"
done

# --- usage failures: one error line (with the help text where the family appends it), status 1
run -h model list
{ printf 'error [invalid_input]: invalid input: unknown model command: -h\n\n'; head -c 4961 "$work/help"; printf '\n'; } >"$work/want"
[[ $status == 1 && ! -s "$work/out" ]] && cmp -s "$work/err" "$work/want" || fail "-h model list: status $status: $(head -c 200 "$work/err")"
run model list --data-dir "$work/dd" --model
expect 1 '' 'error [invalid_input]: invalid input: --model needs a model id\n' "--model without its value"
[[ ! -e "$work/dd" ]] || fail "an option without its value created the data folder"
run model --data-dir
expect 1 '' 'error [invalid_input]: invalid input: --data-dir needs a path\n' "--data-dir without its value"
run --profile Eco model list
expect 1 '' 'error [invalid_input]: invalid input: unknown profile: Eco (expected eco, balanced or performance)\n' "--profile Eco"

# --- a broken pipe is silent and successful
export HOME="$work/home-pipe"
first=$("$binary" help 2>"$work/err" | head -1)
statuses=("${PIPESTATUS[@]}")
[[ ${statuses[0]} == 0 && $first == "Quelvarn plugin commands" && ! -s "$work/err" ]] ||
    fail "help | head -1: status ${statuses[0]}, error output: $(cat "$work/err")"

# --- a closed standard output is a failure to write, and nothing meant for it reaches the log file
for args in "--version" "model list"; do
    export HOME="$work/home-closed-$RANDOM$RANDOM"
    mkdir -p "$HOME"
    "$binary" $args >&- 2>"$work/err"
    status=$?
    log="$HOME/.local/share/com.quelvarn.desktop/logs/quelvarn.log"
    [[ $status == 1 && $(cat "$work/err") == "cannot write the output: Bad file descriptor (os error 9)" ]] ||
        fail "$args with standard output closed: status $status, error output: $(head -c 300 "$work/err")"
    ! grep -q -e 'quelvarn-desktop 1.1.0' -e 'no models installed' "$log" 2>/dev/null ||
        fail "$args with standard output closed wrote its output into the log"
done

# --- "--name=value" is "--name value"
run --data-dir="$work/other" plugin info
[[ $status == 0 && $(sed -n 2p "$work/out") == "Data dir      $work/other" && -e "$work/other/quelvarn.db" ]] ||
    fail "--data-dir=DIR: status $status, $(sed -n 2p "$work/out") $(head -c 300 "$work/err")"

# --- the hidden child modes: nothing set up, usage line and status 2 on wrong use
usage='usage: __quelvarn-pdf-worker text|pages|preview <path>\n'
for args in "__quelvarn-pdf-worker" "__quelvarn-pdf-worker text" "__quelvarn-pdf-worker Text $work/x.pdf"; do
    run $args
    expect 2 '' "$usage" "$args"
    [[ ! -e "$HOME/.local" ]] || fail "$args set up a data folder"
done
run __quelvarn-backend-guard 1 2
expect 2 '' 'usage: __quelvarn-backend-guard <parent pid> <backend pid> <backend start time>\n' "guard with two arguments"

# A two-page PDF with a correct cross-reference table.
pdf='%PDF-1.4'$'\n'
offsets=()
add_object() { offsets+=(${#pdf}); pdf+="$1 0 obj"$'\n'"$2"$'\n'"endobj"$'\n'; }
add_object 1 '<< /Type /Catalog /Pages 2 0 R >>'
add_object 2 '<< /Type /Pages /Kids [4 0 R 6 0 R] /Count 2 >>'
add_object 3 '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'
for page in 1 2; do
    stream="BT /F1 24 Tf 72 700 Td (Text of page $page) Tj ET"
    add_object $((2 + 2 * page)) "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents $((3 + 2 * page)) 0 R >>"
    add_object $((3 + 2 * page)) "<< /Length ${#stream} >>"$'\n'"stream"$'\n'"$stream"$'\n'"endstream"
done
xref=${#pdf}
pdf+="xref"$'\n'"0 8"$'\n'"0000000000 65535 f "$'\n'
for offset in "${offsets[@]}"; do pdf+=$(printf '%010d 00000 n ' "$offset")$'\n'; done
pdf+="trailer"$'\n'"<< /Size 8 /Root 1 0 R >>"$'\n'"startxref"$'\n'"$xref"$'\n'"%%EOF"$'\n'
printf '%s' "$pdf" >"$work/two pages.pdf"

reply_json() { # the JSON after the marker; the reply starts with a line feed
    [[ $(head -c 1 "$work/out") == "" && $(sed -n 2p "$work/out") == 'QUELVARN-PDF-REPLY '* ]] || fail "$1: no reply line"
    sed -n 2p "$work/out" | cut -c 20-
}
run __quelvarn-pdf-worker pages "$work/two pages.pdf" ignored
json=$(reply_json pages)
[[ $status == 0 && $json == '{"pages":["Text of page 1'*'","Text of page 2'*'"],"failure":null}' ]] || fail "pages mode: $json"
# A number after the path is a budget of characters: no page after the one that meets it is read.
run __quelvarn-pdf-worker pages "$work/two pages.pdf" 10
json=$(reply_json "pages with a budget")
[[ $status == 0 && $json == '{"pages":["Text of page 1'*'"],"failure":null}' && $json != *'page 2'* ]] ||
    fail "pages with a budget: $json"
run __quelvarn-pdf-worker text "$work/two pages.pdf"
json=$(reply_json text)
[[ $status == 0 && $json == '{"pages":["Text of page 1'*'Text of page 2'*'"],"failure":null}' && $json != *'","'* ]] ||
    fail "text mode: $json"
printf 'plain text\n' >"$work/notes.pdf"
run __quelvarn-pdf-worker text "$work/notes.pdf"
json=$(reply_json unreadable)
[[ $status == 0 && $json == '{"pages":null,"failure":{"kind":"unreadable","detail":"'?*'"}}' ]] || fail "unreadable: $json"
export HOME="$work/home-closed"
"$binary" __quelvarn-pdf-worker text "$work/two pages.pdf" >&- 2>/dev/null
status=$?
[[ $status == 1 ]] || fail "a worker without standard output ended with $status"

# The worker program beside the private libraries plays the same role, byte for byte.
worker="$(dirname "$binary")/../lib/quelvarn/quelvarn-pdf-worker"
for args in "pages $work/two pages.pdf" "text $work/two pages.pdf" "text $work/notes.pdf" "Text $work/notes.pdf" "text"; do
    read -r mode path <<<"$args"
    "$binary" __quelvarn-pdf-worker $mode ${path:+"$path"} >"$work/exe-out" 2>"$work/exe-err"
    exe_status=$?
    "$worker" __quelvarn-pdf-worker $mode ${path:+"$path"} >"$work/worker-out" 2>"$work/worker-err"
    worker_status=$?
    [[ $worker_status == "$exe_status" ]] && cmp -s "$work/exe-out" "$work/worker-out" && cmp -s "$work/exe-err" "$work/worker-err" ||
        fail "the worker program answers $args otherwise: status $worker_status, $(head -c 200 "$work/worker-out")"
done
"$worker" __quelvarn-pdf-worker text "$work/two pages.pdf" >&- 2>/dev/null
status=$?
[[ $status == 1 ]] || fail "the worker program without standard output ended with $status"

[[ $failures == 0 ]] || exit 1
echo "process roles ok"
