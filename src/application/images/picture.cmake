# The check that bytes make a picture a pad can show (PNG and GIF by stb_image, JPEG by
# libjpeg-turbo, WebP by libwebp; zlib to measure a PNG's pixel data before stb_image takes it).
pkg_check_modules(TSN_WEBP REQUIRED IMPORTED_TARGET GLOBAL libwebp libwebpdemux)
pkg_check_modules(TSN_JPEG REQUIRED IMPORTED_TARGET GLOBAL libjpeg)
pkg_check_modules(TSN_ZLIB REQUIRED IMPORTED_TARGET GLOBAL zlib)
find_path(TSN_STB_INCLUDE stb/stb_image.h REQUIRED)

tsn_library(tsn_picture_check
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/picture_check.cpp
  PRIVATE_LIBS PkgConfig::TSN_WEBP PkgConfig::TSN_JPEG PkgConfig::TSN_ZLIB)
target_include_directories(tsn_picture_check PRIVATE ${TSN_STB_INCLUDE})
