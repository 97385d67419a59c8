// The toolkit's stand-ins, the door of platform/: the window's parts (vcl.h), the message
// boxes (messages.h), and the file layer's functions under the names the window uses.
#pragma once

#include "platform/file_io.h"
#include "platform/messages.h"
#include "platform/profile.h"
#include "platform/vcl.h"
