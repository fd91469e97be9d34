// The openers of the image sources built in (platform/sources/image_source.h), one per format or
// library, each in a file of its own: platform/sources/source_<name>.cpp.
#pragma once
#include <string>

#include "platform/sources/image_source.h"

// VM disks.
source_status open_qcow_source(const source_file& file, image_source& out, std::string& reason);
source_status open_vmdk_source(const source_file& file, image_source& out, std::string& reason);
source_status open_vhdi_source(const source_file& file, image_source& out, std::string& reason);
source_status open_vdi_source(const source_file& file, image_source& out, std::string& reason);
// ImageDisk, TeleDisk (both forms) and CopyQM floppy images, through libdsk
// (platform/sources/source_libdsk.cpp).
source_status open_libdsk_source(const source_file& file, image_source& out, std::string& reason);

// A raw image compressed with gzip, xz, bzip2 or zstd, or held in a zip, 7z or tar archive (a tar
// plain or compressed), through libarchive (platform/sources/source_archive.cpp).
source_status open_archive_source(const source_file& file, image_source& out, std::string& reason);
