# SPDX-License-Identifier: MIT
# The optional parts of the build (tools, Python module, tests, benchmarks).
#
# tavo_part(NAME DOC MISSING) gives the cache option TAVO_BUILD_<NAME>, where
# MISSING names the Debian packages of what the part needs and the configure
# did not find (empty: all found):
#   AUTO (the default)  on when this is the top-level project and nothing
#                       is missing, off otherwise;
#   ON                  on; the configure stops, naming MISSING, when
#                       something is missing;
#   OFF                 off.
# Afterwards TAVO_BUILD_<NAME> is ON or OFF in the calling scope, so that
# `if(TAVO_BUILD_<NAME>)` holds everywhere below, and the part is listed by
# tavo_parts_summary().
function(tavo_part name doc missing)
  set(var TAVO_BUILD_${name})
  set(${var} AUTO CACHE STRING "${doc}: AUTO (when found and top-level), ON or OFF")
  set_property(CACHE ${var} PROPERTY STRINGS AUTO ON OFF)
  set(asked "$CACHE{${var}}")
  if(missing STREQUAL "")
    set(found TRUE)
  else()
    set(found FALSE)
  endif()
  string(TOUPPER "${asked}" upper)
  if(upper STREQUAL "AUTO")
    if(PROJECT_IS_TOP_LEVEL AND found)
      set(on ON)
      set(why "found")
    else()
      set(on OFF)
      if(NOT found)
        set(why "not found: ${missing}")
      else()
        set(why "not the top-level project")
      endif()
    endif()
  elseif(asked)
    if(NOT found)
      message(FATAL_ERROR "${var}=${asked} (${doc}) needs ${missing}: install them "
                          "(scripts/install-deps does) or configure with -D${var}=OFF")
    endif()
    set(on ON)
    set(why "asked for")
  else()
    set(on OFF)
    set(why "${var}=${asked}")
  endif()
  set(${var} ${on} PARENT_SCOPE)
  set_property(GLOBAL APPEND PROPERTY TAVO_PARTS "${name}: ${on} (${why})")
endfunction()

# One status line per part, once the parts are decided.
function(tavo_parts_summary)
  get_property(parts GLOBAL PROPERTY TAVO_PARTS)
  foreach(p ${parts})
    message(STATUS "libtavo part ${p}")
  endforeach()
endfunction()

# tavo_missing(OUT FOUND_VAR PACKAGE [FOUND_VAR PACKAGE ...]): in OUT, the
# Debian packages whose FOUND_VAR is false, separated by spaces.
function(tavo_missing out)
  set(missing "")
  while(ARGN)
    list(POP_FRONT ARGN found package)
    if(NOT ${found})
      string(APPEND missing " ${package}")
    endif()
  endwhile()
  string(STRIP "${missing}" missing)
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()
