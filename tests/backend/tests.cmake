# The backend against the hosted service's official JavaScript client (a real peer).
# Its npm packages come from scripts/install-deps.sh (npm ci in conformance/).
find_program(NODE_EXECUTABLE node)
if(NODE_EXECUTABLE AND TARGET tolvane-backend)
  add_test(NAME BackendConformance.JavaScriptClient
           COMMAND ${NODE_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/conformance/conformance.mjs $<TARGET_FILE:tolvane-backend>)
  set_tests_properties(BackendConformance.JavaScriptClient PROPERTIES TIMEOUT 180)
  add_test(NAME BackendConformance.ParallelInserts
           COMMAND ${NODE_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/conformance/parallel_inserts.mjs $<TARGET_FILE:tolvane-backend>)
  set_tests_properties(BackendConformance.ParallelInserts PROPERTIES TIMEOUT 180)
endif()
