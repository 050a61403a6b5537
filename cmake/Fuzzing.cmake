# Settings of the fuzzing build (FRONDELLE_FUZZ): every object gets libFuzzer's coverage
# instrumentation and the address and undefined-behaviour sanitizers; fuzz/ links the fuzzer.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "FRONDELLE_FUZZ needs clang (libFuzzer); configure with CMAKE_CXX_COMPILER=clang++")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)
# libstdc++ offers std::expected only to compilers that announce C++20 concepts in full. clang
# before 19 implements what <expected> needs (since 16) but still announces the older value.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "FRONDELLE_FUZZ needs clang 16 or later")
  endif()
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
