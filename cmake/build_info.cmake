# Build identification: the source revision (seven hex characters) and the build time.
execute_process(COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE TOLVANE_BUILD_HASH OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE _git_rc)
if(NOT _git_rc EQUAL 0 OR NOT TOLVANE_BUILD_HASH MATCHES "^[0-9a-f]+$")
  set(TOLVANE_BUILD_HASH "0000000")
endif()

# Every source includes this header, so a new build time on each configure would rebuild the whole
# program. Render it first with the time already in it: when nothing else changed, that is the
# header as it stands and configure_file leaves it untouched.
set(_build_header ${CMAKE_BINARY_DIR}/generated/build_config.h)
set(_previous_epoch "")
if(EXISTS ${_build_header})
  # Read as one string and match: file(STRINGS) would hand the line back as a list whose ';' is
  # escaped, and no pattern ending in ';' would match it.
  file(READ ${_build_header} _previous_header)
  if(_previous_header MATCHES "build_epoch = ([0-9]+);")
    set(_previous_epoch ${CMAKE_MATCH_1})
  endif()
endif()
if(_previous_epoch MATCHES "^[0-9]+$")
  set(TOLVANE_BUILD_EPOCH ${_previous_epoch})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.h.in ${_build_header}.candidate @ONLY)
  file(READ ${_build_header} _current)
  file(READ ${_build_header}.candidate _candidate)
  file(REMOVE ${_build_header}.candidate)
  if(NOT _current STREQUAL _candidate)
    string(TIMESTAMP TOLVANE_BUILD_EPOCH "%s" UTC)
  endif()
else()
  string(TIMESTAMP TOLVANE_BUILD_EPOCH "%s" UTC)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_config.h.in ${_build_header} @ONLY)
