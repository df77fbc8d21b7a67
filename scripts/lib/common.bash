# Sourced by the build and test scripts.

# Warnings are errors in every build; QUELVARN_WERROR=0 turns that off for local experiments. The
# value is part of every compile command, so builds that differ in it share no compiler cache entries.
werror_option() {
    if [[ ${QUELVARN_WERROR:-1} == 0 ]]; then echo OFF; else echo ON; fi
}

# `stage_done NAME` prints the wall time since the previous stage ended (or since the script began)
# as "stage NAME: N s" on standard error; scripts/ci-time collects these lines.
stage_began=$SECONDS
stage_done() {
    echo "stage $1: $((SECONDS - stage_began)) s" >&2
    stage_began=$SECONDS
}
