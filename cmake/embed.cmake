# tolv_embed_files(TARGET <lib> NAMESPACE <ns> FILES <name>=<path> ...)
# Turns files into a generated C++ source of byte arrays, looked up by name at run time.
function(tolv_embed_files)
  cmake_parse_arguments(E "" "TARGET;NAMESPACE" "FILES" ${ARGN})
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_embedded.cpp)
  set(_deps)
  set(_pairs)
  foreach(_pair IN LISTS E_FILES)
    string(FIND "${_pair}" "=" _eq)
    string(SUBSTRING "${_pair}" 0 ${_eq} _name)
    math(EXPR _start "${_eq} + 1")
    string(SUBSTRING "${_pair}" ${_start} -1 _path)
    list(APPEND _deps ${_path})
    list(APPEND _pairs "${_name}=${_path}")
  endforeach()
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${_out} -DNS=${E_NAMESPACE} "-DPAIRS=${_pairs}"
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    DEPENDS ${_deps} ${CMAKE_SOURCE_DIR}/cmake/embed_run.cmake
    VERBATIM)
  add_library(${E_TARGET} STATIC ${_out})
endfunction()
