// What checksum and check take from the production rules: the settings file, the limits of the
// station's areas, and the image read as the station reads it at start-up.
#pragma once

#include "production/production.h"

namespace tool {

using production::kBlockBytes;
using production::kLongestImagePath;
using production::kLongestSerial;
using production::kSettingsFile;
using production::ReadImage;
using ImageCheck = production::ImageFacts;

}  // namespace tool
