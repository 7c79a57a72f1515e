# Batched ("unity") compilation: the sources of one target are compiled a
# batch at a time, each batch one generated file that includes its sources.
# The shared headers (the standard library, GoogleTest, the project's own)
# are then parsed once a batch instead of once a source, which is most of the
# compile time of the test programs and much of the library's.
#
# The generated files include their sources by their path relative to the
# source tree (which is on the include path), not by an absolute path as
# CMake's own unity build does: so their text is the same in every clone,
# and the compiler cache serves a clone in another folder.
#
# Sources of one batch share one translation unit: names at file scope
# (anonymous namespaces included) must be unique across a folder. A source
# that cannot join a batch is listed in TOLVANE_UNITY_EXCLUDE with its reason.

option(TOLVANE_UNITY "Compile sources in batches" ON)
set(TOLVANE_UNITY_BATCH 32 CACHE STRING "Sources per batch")

# Sources compiled on their own, each with the reason in a comment.
set(TOLVANE_UNITY_EXCLUDE
)

# tolvane_unity(<out-var> <label> <sources>...): <out-var> receives the
# sources to compile for <label>: the generated batch files, plus the sources
# that stay on their own (C files, files outside the tree, exclusions).
function(tolvane_unity out label)
  set(_sources ${ARGN})
  if(NOT TOLVANE_UNITY)
    set(${out} ${_sources} PARENT_SCOPE)
    return()
  endif()
  set(_batchable)
  set(_alone)
  foreach(_s ${_sources})
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_s})
    if(_s MATCHES "\\.cpp$" AND NOT _rel MATCHES "^\\.\\." AND NOT _rel IN_LIST TOLVANE_UNITY_EXCLUDE)
      list(APPEND _batchable ${_rel})
    else()
      list(APPEND _alone ${_s})
    endif()
  endforeach()
  list(SORT _batchable)
  list(LENGTH _batchable _n)
  set(_result ${_alone})
  set(_index 0)
  set(_count 0)
  set(_text "")
  foreach(_rel ${_batchable})
    string(APPEND _text "#include \"${_rel}\"\n")
    math(EXPR _count "${_count} + 1")
    math(EXPR _n "${_n} - 1")
    if(_count EQUAL TOLVANE_UNITY_BATCH OR _n EQUAL 0)
      set(_file ${CMAKE_BINARY_DIR}/unity/${label}_${_index}.cpp)
      # Written only when its text changes, so a new configure run does not
      # recompile every batch.
      file(CONFIGURE OUTPUT ${_file} CONTENT "// Generated: one batch of ${label}.\n${_text}" @ONLY)
      list(APPEND _result ${_file})
      math(EXPR _index "${_index} + 1")
      set(_count 0)
      set(_text "")
    endif()
  endforeach()
  set(${out} ${_result} PARENT_SCOPE)
endfunction()
