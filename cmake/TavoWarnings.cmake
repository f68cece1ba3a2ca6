# tavo_warnings(target): the project's warning set; errors with TAVO_WERROR.
function(tavo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wformat=2
                         -Wno-missing-field-initializers)
  if(TAVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
