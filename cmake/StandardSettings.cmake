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
