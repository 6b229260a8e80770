# Run by cpack: the Depends for the libraries the programs bind by soname at
# run time (dlopen), which dpkg-shlibdeps cannot see. The built converter
# prints them from its own binding tables (the hidden --list-libraries; the
# FFmpeg names come from its headers' version numbers when compiling), so
# the list follows the code whatever the optimiser made of the strings; each
# is mapped to the package that ships it on the build machine, as
# dpkg-shlibdeps does for linked libraries.
execute_process(COMMAND "${CORVANEL_DLOPEN_FROM}" --list-libraries
  OUTPUT_VARIABLE listed RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${CORVANEL_DLOPEN_FROM} --list-libraries failed (${status}): ${errors}")
endif()
string(REGEX MATCHALL "[^\n]+" sonames "${listed}")
# Less the libraries it links, which dpkg-shlibdeps names with their versions.
execute_process(COMMAND objdump -p "${CORVANEL_DLOPEN_FROM}" OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${dynamic}")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "NEEDED +" "" linked "${entry}")
  list(REMOVE_ITEM sonames "${linked}")
endforeach()
if(NOT sonames)
  message(FATAL_ERROR "${CORVANEL_DLOPEN_FROM} --list-libraries named no library")
endif()
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(packages "")
foreach(soname IN LISTS sonames)
  execute_process(COMMAND dpkg-query -S "*/${soname}"
    OUTPUT_VARIABLE owners RESULT_VARIABLE status ERROR_QUIET)
  # "libflac12:amd64: /usr/lib/x86_64-linux-gnu/libFLAC.so.12"; the first
  # owner of this architecture.
  string(REGEX MATCH "(^|\n)([a-z0-9.+-]+):${arch}: " owner "${owners}")
  if(NOT status EQUAL 0 OR NOT CMAKE_MATCH_2)
    message(FATAL_ERROR "no installed package ships ${soname}, which the programs bind at run time")
  endif()
  list(APPEND packages ${CMAKE_MATCH_2})
endforeach()
list(REMOVE_DUPLICATES packages)
list(SORT packages)
if(CORVANEL_EXTRA_DEPENDS)
  list(APPEND packages ${CORVANEL_EXTRA_DEPENDS})
endif()
list(JOIN packages ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
message(STATUS "Depends (besides dpkg-shlibdeps'): ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
