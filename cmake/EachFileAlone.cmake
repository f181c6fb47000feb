# Writes a Ninja file (<build>/alone/build.ninja) that compiles, syntax only, every source and test file of the project by itself,
# with the flags its target gives it: a file that builds only beside the others of its unity batch (a
# name found through another file's using-declaration, a header it never includes) fails here.
# Run as: cmake -DBUILD_DIR=<a configured build without unity batches> -DSOURCE_DIR=<the sources> -P ...
cmake_minimum_required(VERSION 3.25)
file(READ ${BUILD_DIR}/compile_commands.json commands)
# Objects the build makes (`ninja -t inputs all`): a target left out of it, such as one that must fail to
# compile, is not checked.
file(STRINGS ${BUILD_DIR}/alone/built-objects.txt built)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(out "rule alone\n  command = $cmd -fsyntax-only && touch $out\n  description = alone $in\n\n")
set(stamps "")
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  string(JSON cmd GET "${commands}" ${i} command)
  # Generated sources (the catalog, the embedded page) and the bundled third-party C are not ours.
  cmake_path(IS_PREFIX SOURCE_DIR "${file}" NORMALIZE ours)
  cmake_path(IS_PREFIX BUILD_DIR "${file}" NORMALIZE generated)
  if(NOT ours OR generated OR NOT file MATCHES "\\.cpp$")
    continue()
  endif()
  string(REGEX MATCH " -o ([^ ]+)" object "${cmd}")
  if(NOT CMAKE_MATCH_1 IN_LIST built)
    continue()
  endif()
  # Object and dependency outputs are not made by a syntax-only pass.
  string(REGEX REPLACE " -o [^ ]+" "" cmd "${cmd}")
  string(REGEX REPLACE " -MD -MT [^ ]+ -MF [^ ]+" "" cmd "${cmd}")
  string(REPLACE "$" "$$" cmd "${cmd}")
  string(REPLACE ":" "$:" escaped "${file}")
  string(REPLACE " " "$ " escaped "${escaped}")
  set(stamp ${i}.stamp)
  string(APPEND out "build ${stamp}: alone ${escaped}\n  cmd = cd ${BUILD_DIR} && ${cmd}\n")
  string(APPEND stamps " ${stamp}")
endforeach()
string(APPEND out "\nbuild all: phony${stamps}\ndefault all\n")
file(WRITE ${BUILD_DIR}/alone/build.ninja "${out}")
