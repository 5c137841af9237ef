# Build-time check of the layering: every quoted #include in a target's own
# files must name a path that the target may reach. Run as a script:
#   cmake -DTARGET=name -DFILES=a;b -DALLOW=regex;regex -DSTAMP=file -P include_rules.cmake
# Paths are relative to the source root; ALLOW holds anchored regular expressions.
foreach(file ${FILES})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" path "${line}")
    set(ok FALSE)
    foreach(rule ${ALLOW})
      if(path MATCHES "${rule}")
        set(ok TRUE)
        break()
      endif()
    endforeach()
    if(NOT ok)
      message(FATAL_ERROR "${file}: includes \"${path}\", which ${TARGET} may not reach")
    endif()
  endforeach()
endforeach()
file(TOUCH ${STAMP})
