# Sourced by the build and test scripts.

# Warnings are errors in every build; QUELVARN_WERROR=0 turns that off for local experiments. The
# value is part of every compile command, so builds that differ in it share no compiler cache entries.
werror_option() {
    if [[ ${QUELVARN_WERROR:-1} == 0 ]]; then echo OFF; else echo ON; fi
}
