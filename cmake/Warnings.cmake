# Project-wide warning flags; applied to our own targets only.
function(quorel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QUOREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
