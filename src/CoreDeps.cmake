# Libraries the core links beyond the common list.
# RE2: the title rules strip reminder blocks with one shared expression.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
target_link_libraries(brinvel_core PUBLIC PkgConfig::RE2)
