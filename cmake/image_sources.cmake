# The image sources and the libraries they read with. Each block looks for one library and,
# when it is there, adds its source file, its link, its KX_HAVE_ definition and its formats to
# KX_FORMATS_ON; else its formats to KX_FORMATS_OFF.

# Every library is loaded only when a drive's file is of its formats (platform/sources/source_library.h),
# by the soname of the library found here. kx_soname: the soname of the library file `path`
# (libqcow.so.1 for .../libqcow.so.1.0.0) in `out`, and its Debian package's name (Debian names
# a library's package after its soname: libqcow.so.1 in libqcow1) in `out`_DEB.
function(kx_soname path out)
  get_filename_component(real ${path} REALPATH)
  get_filename_component(name ${real} NAME)
  string(REGEX MATCH "^lib[^.]+\\.so\\.[0-9]+" soname "${name}")
  string(REGEX REPLACE "^(lib[^.]+)\\.so\\.([0-9]+)$" "\\1\\2" deb "${soname}")
  set(${out} ${soname} PARENT_SCOPE)
  set(${out}_DEB ${deb} PARENT_SCOPE)
endfunction()

# kx_library_source: the image source `source`, read with the libraries of the pkg-config
# `modules`, when every one of them is found. KX_IMAGE_SOURCE_DEBS: the Debian packages of the
# libraries loaded, for the package's dependencies.
function(kx_library_source modules formats source define)
  set(found TRUE)
  set(defs)
  set(debs)
  set(includes)
  foreach(module ${modules})
    string(TOUPPER ${module} m)
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(KX_${m} QUIET ${module})
    endif()
    set(soname "")
    if(KX_${m}_FOUND)
      string(REGEX REPLACE "^lib" "" bare ${module})
      find_library(KX_${m}_LIBRARY NAMES ${bare} ${KX_${m}_LIBRARIES} HINTS ${KX_${m}_LIBRARY_DIRS})
      if(KX_${m}_LIBRARY)
        kx_soname(${KX_${m}_LIBRARY} soname)
      endif()
    endif()
    if(soname)
      list(APPEND defs KX_${m}_SONAME="${soname}")
      list(APPEND debs ${soname_DEB})
      list(APPEND includes ${KX_${m}_INCLUDE_DIRS})
    else()
      set(found FALSE)
    endif()
  endforeach()
  if(found)
    list(APPEND KX_IMAGE_SOURCES ${source})
    list(APPEND KX_IMAGE_SOURCE_LIBS ${CMAKE_DL_LIBS})
    list(APPEND KX_IMAGE_SOURCE_DEFS KX_HAVE_${define} ${defs})
    list(APPEND KX_IMAGE_SOURCE_DEBS ${debs})
    list(APPEND KX_IMAGE_SOURCE_INCLUDES ${includes})
    list(APPEND KX_FORMATS_ON ${formats})
  else()
    list(APPEND KX_FORMATS_OFF ${formats})
  endif()
  foreach(v KX_IMAGE_SOURCES KX_IMAGE_SOURCE_LIBS KX_IMAGE_SOURCE_DEFS KX_IMAGE_SOURCE_DEBS KX_IMAGE_SOURCE_INCLUDES
            KX_FORMATS_ON KX_FORMATS_OFF)
    set(${v} ${${v}} PARENT_SCOPE)
  endforeach()
endfunction()
# VM disks: qcow2 (libqcow, and zlib, with which kx inflates compressed clusters), VMDK (libvmdk,
# which opens extents through libbfio), VHD and VHDX (libvhdi); VDI is read by kx itself.
kx_library_source("libqcow;zlib" qcow2 platform/sources/source_qcow.cpp LIBQCOW)
# Debian names zlib's package otherwise than after its soname.
list(TRANSFORM KX_IMAGE_SOURCE_DEBS REPLACE "^libz1$" "zlib1g")
kx_library_source("libvmdk;libbfio" VMDK platform/sources/source_vmdk.cpp LIBVMDK)
kx_library_source(libvhdi "VHD;VHDX" platform/sources/source_vhdi.cpp LIBVHDI)
list(APPEND KX_IMAGE_SOURCES platform/sources/source_files.cpp platform/sources/source_vdi.cpp platform/sources/decoder_memory.cpp)
list(APPEND KX_FORMATS_ON VDI)

# Floppy archives and compressed images

# TeleDisk's advanced compression is decoded by hand; the tests' encoder shares its model.
list(APPEND KX_IMAGE_SOURCES platform/sources/teledisk_lzh.cpp)

# libdsk (ImageDisk, TeleDisk, CopyQM) ships no pkg-config file.
find_path(KX_LIBDSK_INCLUDE_DIR libdsk.h)
find_library(KX_LIBDSK_LIBRARY dsk)
set(kx_dsk_soname "")
if(KX_LIBDSK_INCLUDE_DIR AND KX_LIBDSK_LIBRARY)
  kx_soname(${KX_LIBDSK_LIBRARY} kx_dsk_soname)
endif()
if(kx_dsk_soname)
  list(APPEND KX_IMAGE_SOURCES platform/sources/source_libdsk.cpp)
  list(APPEND KX_IMAGE_SOURCE_LIBS ${CMAKE_DL_LIBS})
  list(APPEND KX_IMAGE_SOURCE_DEFS KX_HAVE_LIBDSK KX_LIBDSK_SONAME="${kx_dsk_soname}")
  list(APPEND KX_IMAGE_SOURCE_INCLUDES ${KX_LIBDSK_INCLUDE_DIR})
  list(APPEND KX_IMAGE_SOURCE_DEBS ${kx_dsk_soname_DEB})
  list(APPEND KX_FORMATS_ON "ImageDisk, TeleDisk, CopyQM (libdsk)")
else()
  list(APPEND KX_FORMATS_OFF "ImageDisk, TeleDisk, CopyQM (libdsk)")
endif()

# gzip, xz, bzip2, zstd, zip, 7z and tar through libarchive (platform/sources/source_archive.cpp).
kx_library_source(libarchive "gzip, xz, bzip2, zstd, zip, 7z, tar (libarchive)" platform/sources/source_archive.cpp LIBARCHIVE)
