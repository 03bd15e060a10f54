# Shared by fuzz/CMakeLists.txt (the libFuzzer programs, clang only) and tests/fuzz/CMakeLists.txt (the
# corpus replay and the damaged-file tests, any compiler): the list of targets, the support library
# and the seed-corpus generator.
set(FERRY_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

# One target per kind of outside input; each is fuzz/targets/<name>_fuzz.cpp.
set(FERRY_FUZZ_TARGETS
  windows_reader mac_reader header_queries key_unwrap tlv base64 policy_block whole_file)

function(ferry_fuzz_support)
  if(TARGET ferry_fuzz_support)
    return()
  endif()
  add_library(ferry_fuzz_support STATIC
    ${FERRY_FUZZ_DIR}/support/fuzz_support.cpp
    ${FERRY_FUZZ_DIR}/support/decrypt_paths.cpp
    ${FERRY_FUZZ_DIR}/support/samples.cpp)
  # The whole-file paths go through the file engine, with either reader.
  target_include_directories(ferry_fuzz_support PUBLIC ${FERRY_FUZZ_DIR}/support)
  target_link_libraries(ferry_fuzz_support
    PUBLIC ferry_engine ferrycore ferry_macformat OpenSSL::Crypto
    PRIVATE ferry_warnings)

  add_executable(ferry_fuzz_corpus ${FERRY_FUZZ_DIR}/corpus/make_corpus.cpp)
  target_link_libraries(ferry_fuzz_corpus PRIVATE ferry_fuzz_support ferry_warnings)
endfunction()
