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

# Builds the page the executable embeds (ui/web/dist) when its sources changed since the last build.
build_page() {
    [[ -f ui/web/package.json ]] || return 0
    local stamp=ui/web/dist/.quelvarn-build-stamp
    if [[ ! -f $stamp ]] || [[ -n $(find ui/web/src ui/web/index.html ui/web/package.json ui/web/package-lock.json \
        ui/web/vite.config.ts ui/web/tsconfig.json -newer "$stamp" -print -quit 2>/dev/null) ]]; then
        (cd ui/web && npm run build --silent >/dev/null) || { echo "the page build failed" >&2; return 1; }
        touch "$stamp"
    fi
}
