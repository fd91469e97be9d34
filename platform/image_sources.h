// The openers of the image sources built in (platform/image_source.h), one per format or
// library, each in a file of its own: platform/source_<name>.cpp.
#pragma once
#include <string>

#include "platform/image_source.h"

// VM disks.
source_status open_qcow_source(const source_file& file, image_source& out, std::string& reason);
source_status open_vmdk_source(const source_file& file, image_source& out, std::string& reason);
source_status open_vhdi_source(const source_file& file, image_source& out, std::string& reason);
source_status open_vdi_source(const source_file& file, image_source& out, std::string& reason);
