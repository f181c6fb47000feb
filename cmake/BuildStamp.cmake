# Writes the build's commit and day into a header, run at every build (not only at configure time).
# The header is rewritten only when its text changes, so an unchanged commit rebuilds nothing.
#   cmake -DSOURCE_DIR=<checkout> -DOUTPUT=<header> -P BuildStamp.cmake
execute_process(COMMAND git rev-parse --short=7 HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT commit)
  set(commit "0000000")
endif()
string(TIMESTAMP day "%Y-%m-%d" UTC)
string(CONCAT text "#pragma once\nnamespace pellix::shell {\n"
       "inline constexpr const char* build_commit = \"${commit}\";\n"
       "inline constexpr const char* build_date = \"${day}\";\n}\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
