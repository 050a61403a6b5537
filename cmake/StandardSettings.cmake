# Settings every target of ours links privately: include root, language level, sanitizers.
add_library(frondelle_settings INTERFACE)
target_include_directories(frondelle_settings INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_features(frondelle_settings INTERFACE cxx_std_23)
target_compile_definitions(frondelle_settings INTERFACE FRONDELLE_VERSION="${PROJECT_VERSION}")

if(FRONDELLE_SANITIZE)
  # Applied globally so that test binaries and the program share one runtime.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# libstdc++ offers std::expected only to compilers that announce C++20 concepts in full. clang
# before 19 implements what <expected> needs (since 16) but still announces the older value.
# Every file of ours includes <expected> one way or another, so this goes to every target.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "frondelle needs clang 16 or later (or GCC 12)")
  endif()
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
