# Read by cpack: the C library that a cross-built, dynamically linked
# program needs, from the newest GLIBC_ version among its symbols.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_QUARVEL_PROGRAM)
  execute_process(COMMAND ${CPACK_QUARVEL_OBJDUMP} -T ${CPACK_QUARVEL_PROGRAM}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot read the symbols of ${CPACK_QUARVEL_PROGRAM}")
  endif()
  string(REGEX MATCHALL "GLIBC_[0-9]+(\\.[0-9]+)*" versions "${symbols}")
  set(newest 0)
  foreach(v IN LISTS versions)
    string(REPLACE "GLIBC_" "" v ${v})
    if(v VERSION_GREATER newest)
      set(newest ${v})
    endif()
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest}), ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
endif()
