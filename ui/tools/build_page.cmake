# Builds the page (ui/web) into a folder of the build tree when what it is made from changed:
#   cmake -DNPM=<npm> -DSOURCE=<ui/web> -DINPUTS=<file listing the inputs> -DOUTPUT=<folder>
#         -DSTAMP=<file> [-DCACHE=<folder>] -P build_page.cmake
# The stamp holds a digest of the inputs' names and contents and of the build command. It is
# rewritten only after a build, so a source that was touched but not changed builds nothing, and
# nothing that embeds the page is built again either. CACHE keeps built pages under the digest of
# their inputs alone, shared by every build tree and clone: a page built once is copied after that.
cmake_minimum_required(VERSION 3.25)
foreach(setting NPM SOURCE INPUTS OUTPUT STAMP)
    if(NOT DEFINED ${setting})
        message(FATAL_ERROR "build_page.cmake needs -D${setting}=…")
    endif()
endforeach()

set(command ${NPM} run build --silent -- --outDir ${OUTPUT})
file(STRINGS ${INPUTS} inputs)
set(listing "")
foreach(input IN LISTS inputs)
    file(SHA256 ${input} digest)
    file(RELATIVE_PATH name ${SOURCE} ${input})
    string(APPEND listing "${name} ${digest}\n")
endforeach()
string(SHA256 digest "${command}\n${listing}")
# The same page wherever it is built to.
string(SHA256 content "${NPM} run build --silent\n${listing}")

if(EXISTS ${STAMP} AND EXISTS ${OUTPUT}/index.html)
    file(READ ${STAMP} built)
    if(built STREQUAL digest)
        return()
    endif()
endif()

# No stamp while the folder is being rewritten, so a build that stops half-way is made again.
file(REMOVE ${STAMP})
if(CACHE AND EXISTS ${CACHE}/${content}/index.html)
    file(REMOVE_RECURSE ${OUTPUT})
    file(COPY ${CACHE}/${content}/ DESTINATION ${OUTPUT})
    file(WRITE ${STAMP} "${digest}")
    return()
endif()

if(NOT NPM OR NOT IS_DIRECTORY ${SOURCE}/node_modules)
    message(FATAL_ERROR "the page cannot be built: npm or the page's packages are missing; "
                        "run scripts/setup (or `npm ci` in ${SOURCE})")
endif()
# The build prints a table of its files; only a failure's output is worth showing.
execute_process(COMMAND ${command} WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE status
    OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "the page build failed (${status}):\n${output}")
endif()
file(WRITE ${STAMP} "${digest}")

if(CACHE)
    # Copied under a name of its own and then renamed, so no tree ever copies half a page; when
    # another tree stored the same page first, this copy goes.
    string(RANDOM LENGTH 12 suffix)
    set(staging ${CACHE}/.incoming-${content}-${suffix})
    file(COPY ${OUTPUT}/ DESTINATION ${staging})
    file(RENAME ${staging} ${CACHE}/${content} RESULT renamed)
    if(NOT renamed EQUAL 0)
        file(REMOVE_RECURSE ${staging})
    endif()
    # The newest few pages are enough for the trees and branches in use.
    file(GLOB stored LIST_DIRECTORIES true ${CACHE}/*)
    set(dated "")
    foreach(entry IN LISTS stored)
        get_filename_component(name ${entry} NAME)
        if(name MATCHES "^[0-9a-f]+$")
            file(TIMESTAMP ${entry}/index.html when "%Y%m%d%H%M%S")
            list(APPEND dated "${when} ${entry}")
        endif()
    endforeach()
    list(SORT dated ORDER DESCENDING)
    # A copy left by a build that was stopped half-way.
    string(TIMESTAMP now "%s" UTC)
    file(GLOB leftovers LIST_DIRECTORIES true ${CACHE}/.incoming-*)
    foreach(leftover IN LISTS leftovers)
        file(TIMESTAMP ${leftover} made "%s" UTC)
        math(EXPR age "${now} - ${made}")
        if(age GREATER 3600)
            file(REMOVE_RECURSE ${leftover})
        endif()
    endforeach()
    list(LENGTH dated count)
    if(count GREATER 8)
        list(SUBLIST dated 8 -1 stale)
        foreach(entry IN LISTS stale)
            string(REGEX REPLACE "^[0-9]+ " "" folder "${entry}")
            file(REMOVE_RECURSE ${folder})
        endforeach()
    endif()
endif()
