# Builds the web interface with npm (when enabled) and turns its output into
# a table of Brotli-compressed files linked into the program.
add_executable(brinvel-embed-files ${CMAKE_SOURCE_DIR}/tools/embed_files.cpp)
target_link_libraries(brinvel-embed-files PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

function(brinvel_embed_ui target)
  set(gen ${CMAKE_BINARY_DIR}/generated/ui)
  set(ui ${CMAKE_SOURCE_DIR}/ui)
  set(deps brinvel-embed-files)
  set(build_cmd "")
  if(BRINVEL_BUILD_UI AND EXISTS ${ui}/package.json)
    if(NOT EXISTS ${ui}/node_modules)
      message(FATAL_ERROR "The interface's npm packages are not installed: run scripts/install-deps "
                          "(or configure with -DBRINVEL_BUILD_UI=OFF to embed ${BRINVEL_UI_DIST} as it is).")
    endif()
    file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${ui}/src/* ${ui}/public/*)
    list(APPEND deps ${ui_sources} ${ui}/index.html ${ui}/package.json ${ui}/vite.config.ts)
    set(build_cmd COMMAND npm --prefix ${ui} run --silent build)
  endif()
  add_custom_command(
    OUTPUT ${gen}/ui_table.cpp ${gen}/ui_blob.S ${gen}/ui_blob.bin
    ${build_cmd}
    COMMAND brinvel-embed-files ${BRINVEL_UI_DIST} ${gen}
    DEPENDS ${deps}
    COMMENT "Embedding the web interface"
    VERBATIM)
  set_source_files_properties(${gen}/ui_blob.S PROPERTIES OBJECT_DEPENDS ${gen}/ui_blob.bin)
  add_library(${target} STATIC ${gen}/ui_table.cpp ${gen}/ui_blob.S)
  target_link_libraries(${target} PUBLIC brinvel_core)
endfunction()
