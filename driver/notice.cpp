/*
 * Hands each notice line to a replaceable sink, which by default writes it to standard error. The
 * sink pointer is atomic, so SetNoticeSink may swap it while other threads call Notice.
 */
#include "driver/notice.h"

#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace talvane {

namespace {

void ToStandardError(const char* line) {
  char end[] = "\n";
  // The line and its newline go out in one writev, so the line is not split by other writers.
  iovec parts[2] = {{const_cast<char*>(line), std::strlen(line)}, {end, 1}};
  (void)!::writev(2, parts, 2);
}

std::atomic<NoticeSink> g_sink{&ToStandardError};

}  // namespace

void Notice(const char* line) { g_sink.load()(line); }

void Notice(const std::string& line) { Notice(line.c_str()); }

void NoticeF(const char* format, ...) {
  char line[2048];
  va_list arguments;
  va_start(arguments, format);
  // Longer output is cut to 2047 characters.
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  Notice(line);
}

NoticeSink SetNoticeSink(NoticeSink sink) {
  return g_sink.exchange(sink != nullptr ? sink : &ToStandardError);
}

}  // namespace talvane
