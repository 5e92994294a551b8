# Warnings apply to our own targets only, never to consumers. GCC 12 flags designated
# initialisers that leave defaulted members out, which is the point of using them.
function(vesk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wshadow
    -Wno-missing-field-initializers
    $<$<BOOL:${VESK_WERROR}>:-Werror>)
endfunction()

# Keeps the files of `list_var` whose unit (file stem less `prefix`, less a "Test" suffix)
# is named in VESK_ONLY; keeps all when VESK_ONLY is empty. An emptied list gets an empty
# generated source so the library still exists.
function(vesk_filter_units list_var prefix)
  set(kept "")
  foreach(file ${${list_var}})
    get_filename_component(stem ${file} NAME_WE)
    if(prefix)
      string(REGEX REPLACE "^${prefix}" "" stem "${stem}")
    endif()
    string(REGEX REPLACE "Test$" "" stem "${stem}")
    string(REGEX REPLACE "_.*$" "" stem "${stem}")
    if(NOT VESK_ONLY OR stem IN_LIST VESK_ONLY)
      list(APPEND kept ${file})
    endif()
  endforeach()
  if(NOT kept AND NOT prefix AND NOT list_var MATCHES "TEST")
    set(empty ${PROJECT_BINARY_DIR}/vesk_empty_${list_var}.cpp)
    file(WRITE ${empty} "")
    set(kept ${empty})
  endif()
  set(${list_var} ${kept} PARENT_SCOPE)
endfunction()
