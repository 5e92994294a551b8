# Warnings apply to our own targets only, never to consumers.
function(vesk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wshadow
    $<$<BOOL:${VESK_WERROR}>:-Werror>)
endfunction()
