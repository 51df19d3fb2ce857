# Run at every build: writes the commit and build type into OUTPUT, touching it only when they change.
# A packager building outside a git checkout can pass -DKESTROVA_COMMIT=... at configure time.
if(NOT COMMIT)
  execute_process(COMMAND git describe --always --dirty --abbrev=12 --match=no-tags-wanted
                  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT COMMIT)
    set(COMMIT unknown)
  endif()
endif()
set(text "// Made by cmake/build_commit.cmake.\nnamespace kestrova {\n")
string(APPEND text "extern const char* const buildCommit = \"${COMMIT}\";\n")
string(APPEND text "extern const char* const buildType = \"${BUILD_TYPE}\";\n}\n")
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${text}")
