# Export lists generated from the entry tables (common/entries/*.def), so a
# library's export set is written down once, in its table.
#
# korvel_def_names(<out-var> <def-file> <macro>): the first argument of every
# row "<macro>(name, ...)", in table order.
function(korvel_def_names out def macro)
  file(STRINGS ${def} rows REGEX "^${macro}\\(")
  set(names "")
  foreach(row ${rows})
    string(REGEX REPLACE "^${macro}\\(([A-Za-z0-9_]+),.*" "\\1" name "${row}")
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})
endfunction()

# korvel_version_script(<file> C <names...> [CXX <demangled names...>]):
# writes a linker version script that exports exactly these names.
function(korvel_version_script file)
  cmake_parse_arguments(V "" "" "C;CXX" ${ARGN})
  set(text "{\n  global:\n")
  foreach(n ${V_C})
    string(APPEND text "    ${n};\n")
  endforeach()
  if(V_CXX)
    string(APPEND text "    extern \"C++\" {\n")
    foreach(n ${V_CXX})
      string(APPEND text "      \"${n}\";\n")
    endforeach()
    string(APPEND text "    };\n")
  endif()
  string(APPEND text "  local: *;\n};\n")
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
endfunction()
