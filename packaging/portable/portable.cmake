# frondelle_portable: the program linked statically (static-pie), for any Linux on x86-64 whatever
# its C library. It is linked from the very archives the `frondelle` target is linked from, so a
# build already made gives it for the price of one more link (`cmake --build <dir> --target
# frondelle_portable`); it is left out of `all` because the static link warns about the C
# library's name lookups (see the README).
#
# The archives of ours are found by walking the links of `frondelle`; the libraries they use come
# from static archives, listed here because CMake's imported targets name the shared ones: the
# libgit2 of scripts/build-deps.sh (Debian's own static libgit2 links Kerberos, of which Debian has
# no static library) and those of the Debian -dev packages. fmt has no static archive in Debian:
# fmt_compiled.cpp builds its compiled part from its headers.
if(NOT FRONDELLE_LIBGIT2_PREFIX)
  return()
endif()

function(frondelle_our_archives target out)
  set(found)
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    get_target_property(links ${current} LINK_LIBRARIES)
    if(NOT links)
      continue()
    endif()
    foreach(link IN LISTS links)
      if(TARGET ${link} AND NOT link IN_LIST found)
        get_target_property(type ${link} TYPE)
        get_target_property(imported ${link} IMPORTED)
        if(type STREQUAL "STATIC_LIBRARY" AND NOT imported)
          list(APPEND found ${link})
          list(APPEND queue ${link})
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

frondelle_our_archives(frondelle frondelle_archives)

add_executable(frondelle_portable EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/src/main/main.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/fmt_compiled.cpp)
set_target_properties(frondelle_portable PROPERTIES OUTPUT_NAME frondelle
                                                    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/portable)
target_link_libraries(frondelle_portable PRIVATE frondelle_settings frondelle_warnings)
# main.cpp compiled as for `frondelle`, with what the libraries it links ask of the code using
# them (include directories such as generated headers, definitions, options), without their links.
target_include_directories(frondelle_portable PRIVATE $<TARGET_PROPERTY:frondelle,INCLUDE_DIRECTORIES>)
target_compile_definitions(frondelle_portable PRIVATE $<TARGET_PROPERTY:frondelle,COMPILE_DEFINITIONS>)
target_compile_options(frondelle_portable PRIVATE $<TARGET_PROPERTY:frondelle,COMPILE_OPTIONS>)
add_dependencies(frondelle_portable ${frondelle_archives})
set(archive_files)
foreach(archive IN LISTS frondelle_archives)
  list(APPEND archive_files $<TARGET_FILE:${archive}>)
endforeach()
# Our archives in a group, since they call each other in both directions; then the libraries'
# archives, each before what it uses.
target_link_libraries(frondelle_portable PRIVATE
  -Wl,--start-group ${archive_files} -Wl,--end-group
  -l:libyaml-cpp.a -l:libre2.a ${FRONDELLE_LIBGIT2_ARCHIVE} ${FRONDELLE_HTTP_PARSER_ARCHIVE} -l:libcrypto.a
  -l:libz.a Threads::Threads)
target_link_options(frondelle_portable PRIVATE -static-pie -s)
