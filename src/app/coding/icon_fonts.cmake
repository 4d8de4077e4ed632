# The icon fonts of the coding workspace, as Qt resources under ":/fonts/": "seti" (file-type
# glyphs) built from the SVGs of the seti-icons npm package with FontForge, and the codicon font
# as its package ships it. scripts/install-deps.sh installs both packages into
# assets/fonts/node_modules and the Debian package python3-fontforge; nothing is fetched here.
set(ICON_FONT_MODULES ${CMAKE_SOURCE_DIR}/assets/fonts/node_modules)
set(ICON_FONT_DIR ${CMAKE_CURRENT_BINARY_DIR}/fonts)
if(NOT EXISTS ${ICON_FONT_MODULES}/seti-icons/lib/icons.json OR NOT EXISTS ${ICON_FONT_MODULES}/@vscode/codicons/dist/codicon.ttf)
  message(FATAL_ERROR "The icon font packages are missing: run scripts/install-deps.sh")
endif()
# FontForge's Python module belongs to the system interpreter, not to any other python3 on PATH.
find_program(FONTFORGE_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_custom_command(OUTPUT ${ICON_FONT_DIR}/seti.ttf
  COMMAND ${FONTFORGE_PYTHON} ${CMAKE_SOURCE_DIR}/scripts/build_seti_font.py ${ICON_FONT_MODULES}
          ${CMAKE_SOURCE_DIR}/assets/fonts/seti_glyphs.json ${ICON_FONT_DIR}/seti.ttf
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/build_seti_font.py ${CMAKE_SOURCE_DIR}/assets/fonts/seti_glyphs.json
          ${ICON_FONT_MODULES}/seti-icons/lib/icons.json
  COMMENT "Building the seti icon font" VERBATIM)
configure_file(${ICON_FONT_MODULES}/@vscode/codicons/dist/codicon.ttf ${ICON_FONT_DIR}/codicon.ttf COPYONLY)
qt_add_resources(tolvane_ui "icon_fonts" PREFIX "/fonts" BASE ${ICON_FONT_DIR}
  FILES ${ICON_FONT_DIR}/seti.ttf ${ICON_FONT_DIR}/codicon.ttf)
