// The settings file's private-profile functions under the names the window's code uses:
// files/files.h is their home.
#pragma once

#include "files/files.h"

namespace platform {

using files::GetPrivateProfileInt;
using files::GetPrivateProfileString;
using files::LastProfileReadFailed;
using files::ProfileDirectory;
using files::ProfileLock;
using files::ProfilePath;
using files::WritePrivateProfileString;
using files::WritePrivateProfileValues;

}  // namespace platform
