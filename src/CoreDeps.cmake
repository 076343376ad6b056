# Libraries of the core beyond those of the top-level list.
# libargon2 and libsodium are loaded when first used (base/lazy_library.h): their headers only.
pkg_check_modules(ARGON2 REQUIRED libargon2)
target_include_directories(brinvel_core SYSTEM PUBLIC ${ARGON2_INCLUDE_DIRS})
# Libraries the core needs beyond the common list: libarchive writes the zip
# archive of the diagnostics bundle.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(brinvel_core PUBLIC PkgConfig::LIBARCHIVE)

# Terminals: libvterm is the screen model behind snapshots and screen text;
# msgpack-cxx packs the pty-host frames (header-only, used without Boost).
pkg_check_modules(VTERM REQUIRED IMPORTED_TARGET vterm)
find_package(msgpack CONFIG REQUIRED)
target_link_libraries(brinvel_core PUBLIC PkgConfig::VTERM msgpackc-cxx)
target_compile_definitions(brinvel_core PUBLIC MSGPACK_NO_BOOST)
# Libraries the core links beyond the common list.
# RE2: the title rules strip reminder blocks with one shared expression.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
target_link_libraries(brinvel_core PUBLIC PkgConfig::RE2)
# ICU: Unicode case folding of search texts.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
target_link_libraries(brinvel_core PUBLIC PkgConfig::ICU)
# GIO (GLib's D-Bus, no toolkit): the desktop's notification service and the
# keep-awake inhibitors.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
target_link_libraries(brinvel_core PUBLIC PkgConfig::GIO)
# libsecret: the Secret Service keyring where the Antigravity CLI keeps its login.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(brinvel_core PUBLIC PkgConfig::LIBSECRET)
# libssh: the SSH client behind remote hosts (connections, exec channels).
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
target_link_libraries(brinvel_core PUBLIC PkgConfig::LIBSSH)
# libsodium: the Ed25519 and BLAKE2b checks of signed update packages.
pkg_check_modules(SODIUM REQUIRED libsodium)
target_include_directories(brinvel_core SYSTEM PUBLIC ${SODIUM_INCLUDE_DIRS})
# Browser: the five preset window backgrounds ship inside the program.
include(${CMAKE_SOURCE_DIR}/cmake/EmbedText.cmake)
foreach(preset deep-space-nebula:kDeepSpaceNebula violet-aurora:kVioletAurora amber-ember:kAmberEmber
        morning-haze:kMorningHaze warm-dawn:kWarmDawn)
  string(REPLACE ":" ";" parts ${preset})
  list(GET parts 0 preset_file)
  list(GET parts 1 preset_name)
  brinvel_embed_text(brinvel_core ${CMAKE_CURRENT_SOURCE_DIR}/browser/backgrounds/${preset_file}.jpg
                     brinvel::browser::presets ${preset_name})
endforeach()
# PCRE2 (UTF and Unicode properties): the symbol search's definition and
# reference patterns with Unicode word boundaries.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
target_link_libraries(brinvel_core PUBLIC PkgConfig::PCRE2)
# libpng: clipboard images are handed over as PNG files and PNG files are put
# on the clipboard.
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
target_link_libraries(brinvel_core PUBLIC PkgConfig::PNG)
# Browser: the page scripts of the automation tools ship inside the program.
foreach(page_script assert:kAssert click_by_text:kClickByText click_center:kClickCenter extract:kExtract
        extract_table:kExtractTable fill_input:kFillInput find_file_inputs:kFindFileInputs highlight:kHighlight hover:kHover list_frames:kListFrames paste_file:kPasteFile press_key:kPressKey
        scroll_to:kScrollTo scroll_to_bottom:kScrollToBottom scroll_to_element:kScrollToElement select:kSelect
        snapshot:kSnapshot storage_get:kStorageGet storage_set:kStorageSet synthetic_click:kSyntheticClick tap:kTap type:kType wait_visible:kWaitVisible)
  string(REPLACE ":" ";" parts ${page_script})
  list(GET parts 0 script_file)
  list(GET parts 1 script_name)
  brinvel_embed_text(brinvel_core ${CMAKE_CURRENT_SOURCE_DIR}/browser/scripts/${script_file}.js
                     brinvel::browser::scripts ${script_name})
endforeach()
# The page scripts of the device choice and of the page's measure (the agents'
# screenshot and snapshot tools and the device reports).
brinvel_embed_text(brinvel_core ${CMAKE_CURRENT_SOURCE_DIR}/browser/scripts/mobile_score.js
                   brinvel::browser::scripts kMobileScore)
brinvel_embed_text(brinvel_core ${CMAKE_CURRENT_SOURCE_DIR}/browser/scripts/viewport_report.js
                   brinvel::browser::scripts kViewportReport)
# The page scripts that hand named files to a file input, directly or through its chooser.
brinvel_embed_text(brinvel_core ${CMAKE_CURRENT_SOURCE_DIR}/browser/scripts/set_input_files.js
                   brinvel::browser::scripts kSetInputFiles)
brinvel_embed_text(brinvel_core ${CMAKE_CURRENT_SOURCE_DIR}/browser/scripts/upload_by_click.js
                   brinvel::browser::scripts kUploadByClick)
# Pet packs: every image is decoded once before a pack is accepted (libpng
# above for PNG; libjpeg, giflib and libwebp's demuxer for the other kinds).
find_package(JPEG REQUIRED)
find_package(GIF REQUIRED)
pkg_check_modules(WEBPDEMUX REQUIRED IMPORTED_TARGET libwebpdemux)
target_link_libraries(brinvel_core PUBLIC JPEG::JPEG GIF::GIF PkgConfig::WEBPDEMUX)
