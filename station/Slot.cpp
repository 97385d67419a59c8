#include "station/Slot.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "station/BrenvikMain.h"

namespace {

// The slot's pitch: the window's width and a small gap.
constexpr int kSlotPitch = 680;

// An emulated adapter is named by its state file's name: the last part of the path, at most
// 32 characters, anything but printable ASCII shown as '?'.
std::string StateFileName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  std::string name = slash != nullptr ? slash + 1 : path;
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  }
  if (name.size() > 32) name = name.substr(0, 31) + "\u2026";
  return name.empty() ? "emulated" : name;
}

std::string AdapterOfSlot() {
  const char* adapter = std::getenv("TALVANE_ADAPTER");
  if (adapter == nullptr || adapter[0] == '\0' || std::strcmp(adapter, "hardware") == 0) {
    return "all bases";
  }
  if (std::strncmp(adapter, "hardware@", 9) == 0) return std::string(adapter + 9).substr(0, 8);
  if (std::strncmp(adapter, "emulator:", 9) == 0) return StateFileName(adapter + 9);
  return "?";
}

}  // namespace

std::string SlotFromEnvironment() {
  const char* slot = std::getenv("BRENVIK_SLOT");
  if (slot == nullptr || slot[0] == '\0') return "";
  const size_t n = std::strlen(slot);
  bool ok = n <= 16;
  for (size_t i = 0; ok && i < n; ++i) {
    const char c = slot[i];
    ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_';
  }
  if (!ok) {
    std::fprintf(stderr,
                 "brenvik: BRENVIK_SLOT must be a name of at most 16 letters, digits, "
                 "'-' or '_'; no slot is configured\n");
    return "";
  }
  return slot;
}

void ConfigureSlot(TForm1* form) {
  const std::string slot = SlotFromEnvironment();
  if (slot.empty()) return;
  form->SlotName = slot;
  form->SetCaption(form->Caption() + " \u2014 slot " + slot + " (" + AdapterOfSlot() + ")");
  int left = form->Left(), top = form->Top();
  const char* position = std::getenv("BRENVIK_SLOT_POSITION");
  int x = 0, y = 0;
  char rest = 0;
  if (position != nullptr && std::sscanf(position, "%d,%d%c", &x, &y, &rest) == 2 && x >= -10000 &&
      x <= 100000 && y >= -10000 && y <= 100000) {
    left = x;
    top = y;
  } else {
    const int number = std::atoi(slot.c_str());
    if (number >= 1 && number <= 16 && std::to_string(number) == slot) {
      left += (number - 1) * kSlotPitch;
    }
  }
  form->MoveTo(left, top);
}

void TellWindowShown() {
  const char* given = std::getenv("BRENVIK_READY_FD");
  if (given == nullptr || given[0] == '\0') return;
  char* end = nullptr;
  const long fd = std::strtol(given, &end, 10);
  // Never standard input, output or error.
  if (*end != '\0' || fd < 3 || fd > 1023) return;
  struct stat st {};
  if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  static const char kLine[] = "window shown\n";
  // A starter that has gone makes the write fail with EPIPE and raise SIGPIPE, which would end
  // the station: the signal is blocked around the write.
  sigset_t pipe_signal, before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  ssize_t n;
  do {
    n = ::write(static_cast<int>(fd), kLine, sizeof kLine - 1);
  } while (n < 0 && errno == EINTR);
  // A SIGPIPE raised by the write is taken back before the signal is let through again.
  if (n < 0 && errno == EPIPE) {
    const timespec none{0, 0};
    sigtimedwait(&pipe_signal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(static_cast<int>(fd));
  unsetenv("BRENVIK_READY_FD");
}
