# Builds the page (ui/web) into a folder of the build tree when what it is made from changed:
#   cmake -DNPM=<npm> -DSOURCE=<ui/web> -DINPUTS=<file listing the inputs> -DOUTPUT=<folder>
#         -DSTAMP=<file> -P build_page.cmake
# The stamp holds a digest of the inputs' names and contents and of the build command. It is
# rewritten only after a build, so a source that was touched but not changed builds nothing, and
# nothing that embeds the page is built again either.
cmake_minimum_required(VERSION 3.25)
foreach(setting NPM SOURCE INPUTS OUTPUT STAMP)
    if(NOT DEFINED ${setting})
        message(FATAL_ERROR "build_page.cmake needs -D${setting}=…")
    endif()
endforeach()

set(command ${NPM} run build --silent -- --outDir ${OUTPUT})
file(STRINGS ${INPUTS} inputs)
set(summary "${command}\n")
foreach(input IN LISTS inputs)
    file(SHA256 ${input} digest)
    file(RELATIVE_PATH name ${SOURCE} ${input})
    string(APPEND summary "${name} ${digest}\n")
endforeach()
string(SHA256 digest "${summary}")

if(EXISTS ${STAMP} AND EXISTS ${OUTPUT}/index.html)
    file(READ ${STAMP} built)
    if(built STREQUAL digest)
        return()
    endif()
endif()

if(NOT NPM OR NOT IS_DIRECTORY ${SOURCE}/node_modules)
    message(FATAL_ERROR "the page cannot be built: npm or the page's packages are missing; "
                        "run scripts/setup (or `npm ci` in ${SOURCE})")
endif()
# No stamp while the folder is being rewritten, so a build that stops half-way is made again.
file(REMOVE ${STAMP})
# The build prints a table of its files; only a failure's output is worth showing.
execute_process(COMMAND ${command} WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE status
    OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "the page build failed (${status}):\n${output}")
endif()
file(WRITE ${STAMP} "${digest}")
