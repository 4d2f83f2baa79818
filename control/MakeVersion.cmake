# Writes OUT with the version function, at every build, but touches the file only when
# the text changed (so an unchanged tree rebuilds nothing). The version is the project's
# (PROJECT_VERSION), followed by the git description of the tree when there is one:
# "1.0.0 (git v1.0.0-3-gabc1234-dirty)".
execute_process(COMMAND git describe --tags --always --dirty
                WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR described STREQUAL "")
  set(described "${PROJECT_VERSION}")
else()
  set(described "${PROJECT_VERSION} (git ${described})")
endif()
set(text "#include \"control/Version.h\"\n\nconst char* RadarAcqVersion() { return \"${described}\"; }\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
