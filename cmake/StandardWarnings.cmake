add_library(frondelle_warnings INTERFACE)
target_compile_options(frondelle_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                                    -Wcast-align -Woverloaded-virtual)
if(FRONDELLE_WERROR)
  target_compile_options(frondelle_warnings INTERFACE -Werror)
endif()
