# The dashboard page's tests, run by CTest: units (type check and Vitest) and the built page in
# headless chromium. scripts/setup installs the npm modules beforehand.
find_program(PELLIX_NPM npm)
if(PELLIX_NPM)
  add_test(NAME page_unit COMMAND ${PELLIX_NPM} --prefix ${CMAKE_CURRENT_LIST_DIR} test)
  add_test(NAME page_e2e COMMAND ${PELLIX_NPM} --prefix ${CMAKE_CURRENT_LIST_DIR} run e2e)
  set_tests_properties(page_e2e PROPERTIES
    TIMEOUT 1200
    ENVIRONMENT "PELLIX_E2E_ARTIFACTS=${CMAKE_BINARY_DIR}/page-e2e")
  # The end-to-end run builds the page again; keep the two from sharing node's caches at once.
  set_tests_properties(page_unit page_e2e PROPERTIES RESOURCE_LOCK pellix_page)
endif()
