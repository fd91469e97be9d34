# The image sources and the libraries they read with. Each block looks for one library and,
# when it is there, adds its source file, its link, its KX_HAVE_ definition and its formats to
# KX_FORMATS_ON; else its formats to KX_FORMATS_OFF.

# Floppy archives and compressed images

# TeleDisk's advanced compression is decoded by hand; the tests' encoder shares its model.
list(APPEND KX_IMAGE_SOURCES platform/teledisk_lzh.cpp)

# libdsk (ImageDisk, TeleDisk, CopyQM) ships no pkg-config file.
find_path(KX_LIBDSK_INCLUDE_DIR libdsk.h)
find_library(KX_LIBDSK_LIBRARY dsk)
if(KX_LIBDSK_INCLUDE_DIR AND KX_LIBDSK_LIBRARY)
  list(APPEND KX_IMAGE_SOURCES platform/source_libdsk.cpp)
  list(APPEND KX_IMAGE_SOURCE_LIBS ${KX_LIBDSK_LIBRARY})
  list(APPEND KX_IMAGE_SOURCE_DEFS KX_HAVE_LIBDSK)
  include_directories(SYSTEM ${KX_LIBDSK_INCLUDE_DIR})
  list(APPEND KX_FORMATS_ON "ImageDisk, TeleDisk, CopyQM (libdsk)")
  set(KX_DEB_DEPENDS_LIBDSK libdsk4)
else()
  list(APPEND KX_FORMATS_OFF "ImageDisk, TeleDisk, CopyQM (libdsk)")
endif()

if(PKG_CONFIG_FOUND)
  pkg_check_modules(KX_LIBARCHIVE QUIET IMPORTED_TARGET libarchive)
endif()
if(KX_LIBARCHIVE_FOUND)
  list(APPEND KX_IMAGE_SOURCES platform/source_archive.cpp)
  list(APPEND KX_IMAGE_SOURCE_LIBS PkgConfig::KX_LIBARCHIVE)
  list(APPEND KX_IMAGE_SOURCE_DEFS KX_HAVE_LIBARCHIVE)
  list(APPEND KX_FORMATS_ON "gzip, xz, bzip2, zstd, zip, 7z (libarchive)")
  set(KX_DEB_DEPENDS_LIBARCHIVE libarchive13)
else()
  list(APPEND KX_FORMATS_OFF "gzip, xz, bzip2, zstd, zip, 7z (libarchive)")
endif()
