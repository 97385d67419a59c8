// The one place where the driver library speaks. The library's operations return their five
// result codes; what a refusal or a failure means (a lock held by another process, a state
// file that cannot be read, an image that cannot be saved) is said in one line through here,
// and the program decides where those lines go. Unless it takes them, they go to its standard
// error, one whole line per write.
#pragma once

#include <string>

namespace talvane {

// Receives one line, without its line end.
using NoticeSink = void (*)(const char* line);

// Hands the line to the sink. With the standard error sink this is async-signal-safe.
void Notice(const char* line);
void Notice(const std::string& line);
// The line made as printf makes it (cut at 2 KiB).
[[gnu::format(printf, 1, 2)]] void NoticeF(const char* format, ...);

// Sends the lines to sink from now on (nullptr: standard error again); returns the sink before.
NoticeSink SetNoticeSink(NoticeSink sink);

}  // namespace talvane
