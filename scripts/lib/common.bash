# Sourced by the build and test scripts.

# Warnings are errors in every build; QUELVARN_WERROR=0 turns that off for local experiments. The
# value is part of every compile command, so builds that differ in it share no compiler cache entries.
werror_option() {
    if [[ ${QUELVARN_WERROR:-1} == 0 ]]; then echo OFF; else echo ON; fi
}

# Holds the lock of a cache folder outside the checkout (its .lock file, on file descriptor 9) until
# the script ends: other clones may build into the same cache at the same moment, and two builds in
# one folder spoil each other's configure step.
lock_cache() {
    mkdir -p "$1"
    exec 9>"$1/.lock"
    flock 9
}

# Stages: `stage NAME` begins one; `stage_done [STATUS]` ends it, printing "stage NAME: N s, passed"
# (STATUS 0, the default) or "stage NAME: N s, failed" on standard error, and returns STATUS.
# scripts/ci-time collects these lines and shows a failed stage's own output. A script that ends while
# a stage runs (set -e, an exit) reports that stage with its exit status.
stage_name=
stage_began=$SECONDS
stage() {
    stage_name=$1
    stage_began=$SECONDS
}
stage_done() {
    local status=${1:-0} outcome=passed
    ((status == 0)) || outcome=failed
    echo "stage ${stage_name:-unnamed}: $((SECONDS - stage_began)) s, $outcome" >&2
    stage_name=
    return "$status"
}
trap 'stage_exit=$?; [[ -z $stage_name ]] || stage_done "$stage_exit"' EXIT
