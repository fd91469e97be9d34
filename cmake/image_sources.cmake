# The image sources and the libraries they read with. Each block looks for one library and,
# when it is there, adds its source file, its link, its KX_HAVE_ definition and its formats to
# KX_FORMATS_ON; else its formats to KX_FORMATS_OFF.

# VM disks: qcow2 (libqcow), VMDK (libvmdk, whose header needs libbfio's), VHD and VHDX
# (libvhdi); VDI is read by kx itself. KX_IMAGE_SOURCE_DEBS: the Debian packages of the
# libraries linked, for the package's dependencies.
function(kx_vm_source module deb formats source define)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(KX_${define} QUIET IMPORTED_TARGET ${module})
  endif()
  if(KX_${define}_FOUND)
    list(APPEND KX_IMAGE_SOURCES ${source})
    list(APPEND KX_IMAGE_SOURCE_LIBS PkgConfig::KX_${define})
    list(APPEND KX_IMAGE_SOURCE_DEFS KX_HAVE_${define})
    list(APPEND KX_IMAGE_SOURCE_DEBS ${deb})
    list(APPEND KX_FORMATS_ON ${formats})
  else()
    list(APPEND KX_FORMATS_OFF ${formats})
  endif()
  foreach(v KX_IMAGE_SOURCES KX_IMAGE_SOURCE_LIBS KX_IMAGE_SOURCE_DEFS KX_IMAGE_SOURCE_DEBS KX_FORMATS_ON KX_FORMATS_OFF)
    set(${v} ${${v}} PARENT_SCOPE)
  endforeach()
endfunction()
kx_vm_source(libqcow libqcow1 qcow2 platform/source_qcow.cpp LIBQCOW)
kx_vm_source("libvmdk;libbfio" libvmdk1 VMDK platform/source_vmdk.cpp LIBVMDK)
kx_vm_source(libvhdi libvhdi1 "VHD;VHDX" platform/source_vhdi.cpp LIBVHDI)
list(APPEND KX_IMAGE_SOURCES platform/source_files.cpp platform/source_vdi.cpp)
list(APPEND KX_FORMATS_ON VDI)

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
  get_filename_component(kx_dsk_real ${KX_LIBDSK_LIBRARY} REALPATH)
  get_filename_component(kx_dsk_name ${kx_dsk_real} NAME)
  string(REGEX REPLACE "^(lib[^.]+)\\.so\\.([0-9]+).*$" "\\1\\2" KX_DEB_DEPENDS_LIBDSK "${kx_dsk_name}")
else()
  list(APPEND KX_FORMATS_OFF "ImageDisk, TeleDisk, CopyQM (libdsk)")
endif()

# libarchive is loaded when a drive's file is of its formats (platform/source_archive.cpp), by
# the name of the library found here.
if(PKG_CONFIG_FOUND)
  pkg_check_modules(KX_LIBARCHIVE QUIET libarchive)
endif()
set(kx_archive_soname "")
if(KX_LIBARCHIVE_FOUND)
  find_library(KX_LIBARCHIVE_LIBRARY NAMES archive HINTS ${KX_LIBARCHIVE_LIBRARY_DIRS})
  if(KX_LIBARCHIVE_LIBRARY)
    get_filename_component(kx_archive_real ${KX_LIBARCHIVE_LIBRARY} REALPATH)
    get_filename_component(kx_archive_name ${kx_archive_real} NAME)
    string(REGEX MATCH "^lib[^.]+\\.so\\.[0-9]+" kx_archive_soname "${kx_archive_name}")
  endif()
endif()
if(kx_archive_soname)
  list(APPEND KX_IMAGE_SOURCES platform/source_archive.cpp)
  list(APPEND KX_IMAGE_SOURCE_LIBS ${CMAKE_DL_LIBS})
  list(APPEND KX_IMAGE_SOURCE_DEFS KX_HAVE_LIBARCHIVE KX_LIBARCHIVE_SONAME="${kx_archive_soname}")
  include_directories(SYSTEM ${KX_LIBARCHIVE_INCLUDE_DIRS})
  list(APPEND KX_FORMATS_ON "gzip, xz, bzip2, zstd, zip, 7z (libarchive)")
  # Debian names a library's package after its soname: libarchive.so.13 in libarchive13.
  string(REGEX REPLACE "^(lib[^.]+)\\.so\\.([0-9]+)$" "\\1\\2" KX_DEB_DEPENDS_LIBARCHIVE "${kx_archive_soname}")
else()
  list(APPEND KX_FORMATS_OFF "gzip, xz, bzip2, zstd, zip, 7z (libarchive)")
endif()
