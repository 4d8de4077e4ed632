# Compares the bash parser's trees with the reference bash grammar (Node.js, npm packages in
# oracle/, installed by scripts/install-deps.sh) over the command corpus.
find_program(TL_NODE_EXECUTABLE node)
if(TL_NODE_EXECUTABLE AND TARGET bash-ast)
  add_test(NAME BashParser.OracleComparison
           COMMAND ${TL_NODE_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/oracle/compare.js
                   $<TARGET_FILE:bash-ast> ${CMAKE_CURRENT_LIST_DIR}/corpus.txt)
  set_tests_properties(BashParser.OracleComparison PROPERTIES TIMEOUT 300)
endif()
