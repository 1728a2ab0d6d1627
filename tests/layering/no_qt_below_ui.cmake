# Fails when a file of the engine or the application model names a Qt
# header. Structurally such an include cannot compile (no Qt include folder
# is on those targets); this check says so by name, before the compiler
# does, and also catches a file that is not built yet.
#   cmake -DSOURCE_DIR=... -P no_qt_below_ui.cmake
set(folders src/quarvellib src/app/model src/app/report src/app/browser tools/pellago-cli)
set(offenders "")
foreach(folder ${folders})
  file(GLOB_RECURSE files "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(file ${files})
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](Q[A-Za-z]+|Qt[A-Za-z]*/[^>\"]*|qt[0-9]?/[^>\"]*)[>\"]")
    if(lines)
      list(APPEND offenders "${file}: ${lines}")
    endif()
  endforeach()
endforeach()
if(offenders)
  string(REPLACE ";" "\n" text "${offenders}")
  message(FATAL_ERROR "Qt headers outside src/app/ui and src/app/shell:\n${text}")
endif()
message(STATUS "no Qt include in the engine, the model or the command line")
