# Builds each variant of reach.cpp in BUILD_DIR: the first must compile, and every other must fail with
# the compiler's words for its reason, in plain ASCII, so a variant that fails for another (a header
# gone, a typo) fails the check.
cmake_policy(VERSION 3.25)
set(reasons
  ""
  "Vault::folder\\(\\) const' is private within this context"
  "redefinition of 'class pellix::host::Vault::Inside'"
  "Vault::inside\\(\\) const' is private within this context"
  "Vault::Inside::Inside\\(pellix::host::Vault\\)' is private within this context")
set(faults "")
set(variant 0)
foreach(reason IN LISTS reasons)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${CMAKE_COMMAND} --build ${BUILD_DIR}
                          --target pellix_vault_reach_${variant}
                  RESULT_VARIABLE built OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(reason STREQUAL "")
    if(NOT built EQUAL 0)
      list(APPEND faults "variant ${variant} does not compile:\n${said}")
    endif()
  elseif(built EQUAL 0)
    list(APPEND faults "variant ${variant} compiles")
  else()
    string(REGEX MATCH "${reason}" found "${said}")
    if(found STREQUAL "")
      list(APPEND faults "variant ${variant} fails, but not with \"${reason}\":\n${said}")
    endif()
  endif()
  math(EXPR variant "${variant} + 1")
endforeach()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${text}")
endif()
