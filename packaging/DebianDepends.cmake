# Run by cpack: the Depends for the libraries the programs bind by soname at
# run time (dlopen), which dpkg-shlibdeps cannot see. The sonames are the
# strings of the built converter that look like one ("libFLAC.so.12"; the
# FFmpeg ones are made from its headers' version numbers when compiling), so
# the list follows the code; each is mapped to the package that ships it on
# the build machine, as dpkg-shlibdeps does for linked libraries. No dot
# before ".so": the compiler also leaves pieces of these names run together
# in its constant pool ("libswresample.solibavcodec.so.59..."), copied into
# strings sixteen bytes at a time, and none of the names has one.
file(STRINGS "${CORVANEL_DLOPEN_FROM}" sonames REGEX "^lib[A-Za-z0-9_+-]+\\.so\\.[0-9]+$")
list(REMOVE_DUPLICATES sonames)
# Less the libraries it links, which dpkg-shlibdeps names with their versions.
execute_process(COMMAND objdump -p "${CORVANEL_DLOPEN_FROM}" OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${dynamic}")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "NEEDED +" "" linked "${entry}")
  list(REMOVE_ITEM sonames "${linked}")
endforeach()
if(NOT sonames)
  message(FATAL_ERROR "no soname found in ${CORVANEL_DLOPEN_FROM}")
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
