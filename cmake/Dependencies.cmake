# Every outside library is found once here; modules link the imported targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
find_package(benchmark REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib) # local test servers only
find_package(LibXml2 REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# libcurl, the crypto library and libzip are opened at run time, on their first call
# (platform/network_library.h, platform/src/loader): code that calls them links only their headers
# and platform, which defines the functions it calls.
add_library(curl_headers INTERFACE)
target_include_directories(curl_headers INTERFACE ${CURL_INCLUDE_DIRS})
add_library(crypto_headers INTERFACE)
target_include_directories(crypto_headers INTERFACE ${OPENSSL_INCLUDE_DIR})
add_library(zip_headers INTERFACE)
target_include_directories(zip_headers INTERFACE ${LIBZIP_INCLUDE_DIRS})
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo) # benchmark PDFs only
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBSOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
find_library(WABT_LIBRARY NAMES libwabt.a wabt REQUIRED)
find_path(WABT_INCLUDE_DIR NAMES wabt/interp/interp.h REQUIRED)
add_library(wabt::wabt STATIC IMPORTED)
set_target_properties(wabt::wabt PROPERTIES IMPORTED_LOCATION ${WABT_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES ${WABT_INCLUDE_DIR})

# In a tree configured with QUELVARN_UNITY, a target compiles its sources in batches of eight, which
# parse their shared headers (the JSON, format and test libraries: most of a file's compile) once. A
# type from an unnamed namespace is then no longer in "the main file", which is all that warning is about.
# Each batch includes its sources by paths relative to itself, unlike CMake's own unity files, so that
# the compiler cache serves a batch to every clone of the checkout, wherever it lies.
function(quelvarn_batch_sources target)
    if(QUELVARN_UNITY)
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
        # At the end of the folder, once its sources' own settings are known.
        # (A deferred call reads its arguments when it runs: the name goes in as text.)
        cmake_language(EVAL CODE "cmake_language(DEFER CALL quelvarn_write_batches [[${target}]])")
    endif()
endfunction()

function(quelvarn_write_batches target)
    get_target_property(sources ${target} SOURCES)
    set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches)
    set(batch "")
    set(in_batch 0)
    set(number 0)
    foreach(source IN LISTS sources)
        get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        # Generated sources stay alone: they exist only once the build has made them.
        if(NOT path MATCHES "\\.cpp$" OR path MATCHES "^${CMAKE_BINARY_DIR}/")
            continue()
        endif()
        # So do sources compiled with settings of their own.
        get_source_file_property(definitions ${path} COMPILE_DEFINITIONS)
        get_source_file_property(options ${path} COMPILE_OPTIONS)
        get_source_file_property(includes ${path} INCLUDE_DIRECTORIES)
        if(definitions OR options OR includes)
            continue()
        endif()
        file(RELATIVE_PATH relative ${folder} ${path})
        string(APPEND batch "#include \"${relative}\"\n")
        set_source_files_properties(${path} PROPERTIES HEADER_FILE_ONLY ON)
        math(EXPR in_batch "${in_batch} + 1")
        if(in_batch EQUAL 8)
            quelvarn_write_batch(${target} ${folder}/batch_${number}.cpp "${batch}")
            math(EXPR number "${number} + 1")
            set(batch "")
            set(in_batch 0)
        endif()
    endforeach()
    if(in_batch GREATER 0)
        quelvarn_write_batch(${target} ${folder}/batch_${number}.cpp "${batch}")
    endif()
endfunction()

# Writes a batch only when its text changes, so configuring again rebuilds nothing.
function(quelvarn_write_batch target file text)
    set(text "// Made by quelvarn_batch_sources (cmake/Dependencies.cmake).\n${text}")
    set(old "")
    if(EXISTS ${file})
        file(READ ${file} old)
    endif()
    if(NOT old STREQUAL text)
        file(WRITE ${file} "${text}")
    endif()
    target_sources(${target} PRIVATE ${file})
endfunction()

# Helper: one static library per module folder, tests in <module>/tests when present.
#   quelvarn_module(NAME name SOURCES ... [PUBLIC_LINK ...] [PRIVATE_LINK ...] [PUBLIC_INCLUDE folder])
# PUBLIC_INCLUDE replaces the folder of public headers, include/ of the module's folder.
function(quelvarn_module)
    cmake_parse_arguments(M "" "NAME;PUBLIC_INCLUDE" "SOURCES;PUBLIC_LINK;PRIVATE_LINK" ${ARGN})
    if(NOT M_PUBLIC_INCLUDE)
        set(M_PUBLIC_INCLUDE include)
    endif()
    add_library(${M_NAME} STATIC ${M_SOURCES})
    target_include_directories(${M_NAME} PUBLIC ${M_PUBLIC_INCLUDE} PRIVATE src)
    target_link_libraries(${M_NAME} PUBLIC ${M_PUBLIC_LINK} PRIVATE ${M_PRIVATE_LINK})
    quelvarn_batch_sources(${M_NAME})
endfunction()

#   quelvarn_tests(NAME module_tests SOURCES ... LINK ...)
function(quelvarn_tests)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LINK" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LINK} test_support GTest::gmock GTest::gtest_main)
    quelvarn_batch_sources(${T_NAME})
    # The limit only catches a hang: the sanitizer build on a loaded two-core machine takes minutes for
    # the tests that start many processes or search large generated trees. scripts/test gives the same.
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

#   quelvarn_test_paths(target NAME value [NAME value ...])
# Paths of this checkout and build that a test or benchmark program needs (programs it starts, fixture
# folders). They are defined in one generated source of the target and declared in its generated
# "test_paths.h" (`extern char const NAME[]`), never passed as compile definitions: every other source
# then compiles with the same command in any clone and comes from the compiler cache. One call per
# target; values may hold generator expressions.
function(quelvarn_test_paths target)
    set(declarations "")
    set(definitions "")
    list(LENGTH ARGN count)
    math(EXPR last "${count} - 1")
    foreach(index RANGE 0 ${last} 2)
        math(EXPR value_index "${index} + 1")
        list(GET ARGN ${index} name)
        list(GET ARGN ${value_index} value)
        string(APPEND declarations "extern char const ${name}[];\n")
        string(APPEND definitions "char const ${name}[] = \"${value}\";\n")
    endforeach()
    set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths)
    file(GENERATE OUTPUT ${folder}/test_paths.h
        CONTENT "#pragma once\n// Made by quelvarn_test_paths (cmake/Dependencies.cmake).\n\n${declarations}")
    file(GENERATE OUTPUT ${folder}/test_paths.cpp CONTENT "#include \"test_paths.h\"\n\n${definitions}")
    target_sources(${target} PRIVATE ${folder}/test_paths.cpp)
    target_include_directories(${target} PRIVATE ${folder})
endfunction()

#   quelvarn_fuzz_target(NAME name SOURCES ... LINK ... SEEDS path... [SEED_FIXTURE fixture])
# A fuzz target <name>_fuzz around one LLVMFuzzerTestOneInput. The clang tree of scripts/fuzz
# (QUELVARN_FUZZ) links it with libFuzzer for long runs. The sanitizer build links it with a replay main
# and registers the test fuzz_replay.<name>, which passes it each seed once and each input saved in
# crashes/<name>/ of the folder that declares it (<module>/fuzz: inputs that once crashed it, kept after
# the fix). Seeds that a writer program makes come from the test fixture SEED_FIXTURE (quelvarn_fuzz_seeds).
function(quelvarn_fuzz_target)
    cmake_parse_arguments(F "" "NAME;SEED_FIXTURE" "SOURCES;LINK;SEEDS" ${ARGN})
    add_executable(${F_NAME}_fuzz ${F_SOURCES})
    target_link_libraries(${F_NAME}_fuzz PRIVATE ${F_LINK})
    if(QUELVARN_FUZZ)
        target_link_options(${F_NAME}_fuzz PRIVATE -fsanitize=fuzzer)
        return()
    endif()
    target_link_libraries(${F_NAME}_fuzz PRIVATE fuzz_replay)
    add_test(NAME fuzz_replay.${F_NAME}
        COMMAND ${F_NAME}_fuzz ${F_SEEDS} --saved ${CMAKE_CURRENT_SOURCE_DIR}/crashes/${F_NAME})
    set_tests_properties(fuzz_replay.${F_NAME} PROPERTIES TIMEOUT 120)
    if(F_SEED_FIXTURE)
        set_tests_properties(fuzz_replay.${F_NAME} PROPERTIES FIXTURES_REQUIRED ${F_SEED_FIXTURE})
    endif()
endfunction()

#   quelvarn_fuzz_seeds(FIXTURE fixture COMMAND writer args...)
# Seeds written by a program at test time (the replay) and by scripts/fuzz (libFuzzer).
function(quelvarn_fuzz_seeds)
    cmake_parse_arguments(S "" "FIXTURE" "COMMAND" ${ARGN})
    if(QUELVARN_FUZZ)
        return()
    endif()
    add_test(NAME fuzz_seeds.${S_FIXTURE} COMMAND ${S_COMMAND})
    set_tests_properties(fuzz_seeds.${S_FIXTURE} PROPERTIES FIXTURES_SETUP ${S_FIXTURE} TIMEOUT 120)
endfunction()
