# Audio input: the interface, the PortAudio layer (libportaudio.so.2 is opened at run time, so only
# its header is needed here), the WAV reader and the recorded-input stand-in. Low floor: links only core.
option(QUELVARN_TEST_AUDIO "Let QUELVARN_TEST_AUDIO_WAV replace the microphone (test builds only)" OFF)

file(GLOB platform_audio_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/audio/*.cpp)
add_library(platform_audio STATIC ${platform_audio_sources})
target_include_directories(platform_audio PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include
    PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src ${PORTAUDIO_INCLUDE_DIRS})
target_link_libraries(platform_audio PUBLIC core PRIVATE fmt::fmt ${CMAKE_DL_LIBS})
if(QUELVARN_TEST_AUDIO)
    target_compile_definitions(platform_audio PRIVATE QUELVARN_TEST_AUDIO)
endif()

file(GLOB platform_audio_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/audio/*.cpp)
if(platform_audio_test_sources)
    quelvarn_tests(NAME platform_audio_tests SOURCES ${platform_audio_test_sources} LINK platform_audio)
endif()
if(TARGET platform_audio_tests AND QUELVARN_TEST_AUDIO)
    target_compile_definitions(platform_audio_tests PRIVATE QUELVARN_TEST_AUDIO)
endif()

# libFuzzer target for the WAV reader (scripts/fuzz builds the tree with clang for it).
if(QUELVARN_FUZZ)
    add_executable(wav_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/wav_fuzz.cpp)
    target_link_libraries(wav_fuzz PRIVATE platform_audio)
    target_link_options(wav_fuzz PRIVATE -fsanitize=fuzzer)
    add_executable(wav_fuzz_corpus ${CMAKE_CURRENT_LIST_DIR}/fuzz/wav_fuzz_corpus.cpp)
    target_link_libraries(wav_fuzz_corpus PRIVATE test_support)
endif()
