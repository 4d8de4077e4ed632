# The DOCX preview's page and scripts, as Qt resources under ":/docx_preview": the docx-preview and
# jszip npm packages (pinned in assets/docx_preview, installed by scripts/install-deps.sh).
set(DOCX_PREVIEW_DIR ${CMAKE_SOURCE_DIR}/assets/docx_preview/node_modules)
if(NOT EXISTS ${DOCX_PREVIEW_DIR}/docx-preview/dist/docx-preview.min.js)
  message(FATAL_ERROR "The docx-preview package is missing: run scripts/install-deps.sh")
endif()
qt_add_resources(tolvane_ui "docx_preview_scripts" PREFIX "/docx_preview" BASE ${DOCX_PREVIEW_DIR}/docx-preview/dist
  FILES ${DOCX_PREVIEW_DIR}/docx-preview/dist/docx-preview.min.js)
qt_add_resources(tolvane_ui "docx_preview_zip" PREFIX "/docx_preview" BASE ${DOCX_PREVIEW_DIR}/jszip/dist
  FILES ${DOCX_PREVIEW_DIR}/jszip/dist/jszip.min.js)
qt_add_resources(tolvane_ui "docx_preview_page" PREFIX "/docx_preview" BASE ${CMAKE_CURRENT_SOURCE_DIR}/app/coding/preview_docx
  FILES ${CMAKE_CURRENT_SOURCE_DIR}/app/coding/preview_docx/page.html ${CMAKE_CURRENT_SOURCE_DIR}/app/coding/preview_docx/page.js)
