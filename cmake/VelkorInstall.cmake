# velkor_install_gzipped(SOURCE DESTINATION [RENAME NAME])
# Installs SOURCE compressed as Debian wants manual pages and changelogs:
# gzip -9 without a name or time stamp, so that the result is reproducible.
function(velkor_install_gzipped source destination)
  cmake_parse_arguments(G "" "RENAME" "" ${ARGN})
  get_filename_component(input ${source} ABSOLUTE)
  get_filename_component(name ${source} NAME)
  if(G_RENAME)
    set(name ${G_RENAME})
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/gzipped/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/gzipped
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip ${input} ${output}
    DEPENDS ${input}
    VERBATIM)
  string(MAKE_C_IDENTIFIER "gzip_${destination}_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${output})
  install(FILES ${output} DESTINATION ${destination})
endfunction()

# velkor_install_man_page(PAGE)
# PAGE is resources/man/<program>.<section>; installed where man looks for it.
function(velkor_install_man_page page)
  string(REGEX MATCH "\\.([1-9])$" suffix ${page})
  velkor_install_gzipped(${page} ${CMAKE_INSTALL_MANDIR}/man${CMAKE_MATCH_1})
endfunction()
