# The dashboard's web files: its page (here) and the plotting library (from
# the npm registry, the versions package-lock.json pins, fetched with npm ci
# into the build folder), built into vane by embed.cmake. Sets
# dashboard_assets_source to the generated source.
set(web_dir "${CMAKE_CURRENT_SOURCE_DIR}/web")
set(npm_dir "${CMAKE_CURRENT_BINARY_DIR}/web")
set(uplot_dir "${npm_dir}/node_modules/uplot")
file(MAKE_DIRECTORY "${npm_dir}")
find_program(VANE_NPM npm)
if(NOT VANE_NPM)
    message(FATAL_ERROR "vane dashboard's plotting library comes through npm, which is missing "
                        "(scripts/deps installs it)")
endif()
# npm gives the files it unpacks an old date: a stamp of our own marks the fetch.
add_custom_command(
    OUTPUT "${npm_dir}/fetched.stamp"
    COMMAND "${CMAKE_COMMAND}" -E copy "${web_dir}/package.json" "${web_dir}/package-lock.json"
            "${web_dir}/.npmrc" "${npm_dir}"
    COMMAND "${VANE_NPM}" ci --ignore-scripts --loglevel=error
    COMMAND "${CMAKE_COMMAND}" -E touch "${npm_dir}/fetched.stamp"
    WORKING_DIRECTORY "${npm_dir}"
    DEPENDS "${web_dir}/package.json" "${web_dir}/package-lock.json" "${web_dir}/.npmrc"
    COMMENT "Fetching the dashboard's plotting library (npm ci)"
    VERBATIM)

set(page_files index.html dashboard.js attitude.js noise.js calibration.js dashboard.css)
set(asset_list "")
set(asset_paths "")
foreach(file IN LISTS page_files)
    list(APPEND asset_list "${file}=${web_dir}/${file}")
    list(APPEND asset_paths "${web_dir}/${file}")
endforeach()
list(APPEND asset_list "uPlot.iife.min.js=${uplot_dir}/dist/uPlot.iife.min.js"
     "uPlot.min.css=${uplot_dir}/dist/uPlot.min.css" "uPlot.LICENSE=${uplot_dir}/LICENSE")
string(REPLACE ";" "|" asset_arg "${asset_list}")
set(dashboard_assets_source "${CMAKE_CURRENT_BINARY_DIR}/dashboard_assets_data.cpp")
add_custom_command(
    OUTPUT "${dashboard_assets_source}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${dashboard_assets_source}" "-DFILES=${asset_arg}"
            -P "${web_dir}/embed.cmake"
    DEPENDS "${web_dir}/embed.cmake" ${asset_paths} "${npm_dir}/fetched.stamp"
    COMMENT "Building the dashboard's web files into vane"
    VERBATIM)
