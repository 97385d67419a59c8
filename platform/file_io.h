// The file layer under the names the window's code uses: files/files.h is its home.
#pragma once

#include "files/files.h"

namespace platform {

using files::AppendDurably;
using files::AppendResult;
using files::FileContent;
using files::FileOps;
using files::Files;
using files::kLargestReadableFile;
using files::OpenRegularFile;
using files::ReadRegularFile;
using files::ReadStatus;
using files::ReplaceFileAtomically;
using files::ResetFileOps;
using files::WriteTarget;

}  // namespace platform
