# The code editor under the "tl-editor" scheme, as Qt resources: the monaco-editor npm package
# (pinned in assets/monaco, installed by scripts/install-deps.sh) under ":/monaco/vs", without its
# translations, and the editor page with its bridge script under ":/code_editor".
set(MONACO_DIR ${CMAKE_SOURCE_DIR}/assets/monaco/node_modules/monaco-editor/min)
if(NOT EXISTS ${MONACO_DIR}/vs/loader.js)
  message(FATAL_ERROR "The monaco-editor package is missing: run scripts/install-deps.sh")
endif()
file(GLOB_RECURSE MONACO_FILES ${MONACO_DIR}/vs/*)
list(FILTER MONACO_FILES EXCLUDE REGEX "/nls\\.messages\\.[^/]*\\.js$")
qt_add_resources(tolvane_ui "monaco" PREFIX "/monaco" BASE ${MONACO_DIR} BIG_RESOURCES FILES ${MONACO_FILES})
qt_add_resources(tolvane_ui "code_editor_page" PREFIX "/code_editor" BASE ${CMAKE_CURRENT_SOURCE_DIR}/app/coding/code_editor
  FILES ${CMAKE_CURRENT_SOURCE_DIR}/app/coding/code_editor/editor.html ${CMAKE_CURRENT_SOURCE_DIR}/app/coding/code_editor/editor.js)
