# Build identification: the source revision (seven hex characters) and the build time.
execute_process(COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE TOLVANE_BUILD_HASH OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE _git_rc)
if(NOT _git_rc EQUAL 0 OR NOT TOLVANE_BUILD_HASH MATCHES "^[0-9a-f]+$")
  set(TOLVANE_BUILD_HASH "0000000")
endif()
string(TIMESTAMP TOLVANE_BUILD_EPOCH "%s" UTC)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.h.in
  ${CMAKE_BINARY_DIR}/generated/build_config.h @ONLY)
