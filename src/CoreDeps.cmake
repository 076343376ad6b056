# Libraries of the core beyond those of the top-level list.
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
target_link_libraries(brinvel_core PUBLIC PkgConfig::ARGON2)
