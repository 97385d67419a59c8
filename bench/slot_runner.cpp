// One slot of a gang station for the gang benchmark: the real station, headless, pressing START
// whenever the "operator" writes a line to its standard input (a fresh blank module has been
// inserted), and writing the outcome as one line when the run has ended. It writes "READY" once
// its window is created. A station on a factory registry ships what its outbox holds before it
// ends (at most a minute).
// Usage: slot_runner DIR SLOT BLOCK_MS
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/messages.h"
#include "platform/vcl.h"
#include "registry/station_link.h"
#include "station/BrenvikMain.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: slot_runner DIR SLOT BLOCK_MS\n");
    return 2;
  }
  const std::string dir = argv[1], slot = argv[2], block_ms = argv[3];
  const std::string state = dir + "/slot-" + slot + ".state";
  // Qt's runtime folder: one of this slot's own, not a machine-wide default.
  const std::string runtime = dir + "/runtime-" + slot;
  if (mkdir(runtime.c_str(), 0700) != 0 && errno != EEXIST) return 2;
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  setenv("TALVANE_ADAPTER", ("emulator:" + state).c_str(), 1);
  setenv("BRENVIK_SLOT", slot.c_str(), 1);
  if (chdir(dir.c_str()) != 0) return 2;
  platform::SetMessageBoxHandler([](const platform::MessageBoxRequest& r) {
    std::fprintf(stderr, "box: %s\n", r.text.c_str());
    return platform::IDOK;
  });
  static char name[] = "slot_runner";
  static char* args[] = {name, nullptr};
  static int count = 1;
  vcl::TApplication application(count, args);
  application.Initialize();
  application.CreateForm(Form1);
  std::cout << "READY" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    // The operator has put a blank module into this slot.
    std::ofstream(state) << "identity =\nblock_ms = " << block_ms << "\n";
    Form1->Button1->Click();
    std::cout << Form1->Label1->Caption() << std::endl;
  }
  if (registry::link::Active() && !registry::link::Drain(std::chrono::minutes(1))) {
    std::fprintf(stderr, "slot_runner: rows left in the registry outbox\n");
  }
  const registry::link::Figures f = registry::link::CurrentFigures();
  if (registry::link::Active()) {
    std::fprintf(stderr,
                 "slot_runner: registry reserved %lld refused %lld queued %lld offline-refused "
                 "%lld shipped %lld longest-window-wait-ms %lld\n",
                 static_cast<long long>(f.reserved), static_cast<long long>(f.refused),
                 static_cast<long long>(f.queued), static_cast<long long>(f.offline_refused),
                 static_cast<long long>(f.shipped), static_cast<long long>(f.longest_window_ms));
  }
  registry::link::Shutdown();
  return 0;
}
