// The openers of the image sources built in (platform/image_source.h), one per format or
// library, each in a file of its own: platform/source_<name>.cpp.
#pragma once
#include <string>

#include "platform/image_source.h"
