# SPDX-License-Identifier: MIT
# tavo_warnings(target): the project's warning set; errors with TAVO_WERROR.
function(tavo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wformat=2
                         -Wno-missing-field-initializers)
  # GCC 12 at -O3 reports a false -Wrestrict inside libstdc++'s own
  # std::string concatenation (GCC bug 105651); it says nothing of our code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
  endif()
  if(TAVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
