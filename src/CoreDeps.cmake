# Libraries the core needs beyond the common list: libarchive writes the zip
# archive of the diagnostics bundle.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(brinvel_core PUBLIC PkgConfig::LIBARCHIVE)
