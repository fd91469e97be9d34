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
