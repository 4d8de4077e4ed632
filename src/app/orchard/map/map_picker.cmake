# The map picker's page as Qt resources under ":/map_picker": Leaflet from npm (pinned in
# assets/leaflet, installed by scripts/install-deps.sh) and the page with its bridge script.
set(LEAFLET_DIR ${CMAKE_SOURCE_DIR}/assets/leaflet/node_modules/leaflet/dist)
if(NOT EXISTS ${LEAFLET_DIR}/leaflet.js)
  message(FATAL_ERROR "The leaflet package is missing: run scripts/install-deps.sh")
endif()
qt_add_resources(tolvane_ui "map_picker_leaflet" PREFIX "/map_picker" BASE ${LEAFLET_DIR}
  FILES ${LEAFLET_DIR}/leaflet.js ${LEAFLET_DIR}/leaflet.css)
qt_add_resources(tolvane_ui "map_picker_page" PREFIX "/map_picker" BASE ${CMAKE_CURRENT_LIST_DIR}
  FILES ${CMAKE_CURRENT_LIST_DIR}/page.html ${CMAKE_CURRENT_LIST_DIR}/page.js)
