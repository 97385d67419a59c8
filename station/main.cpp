// The station program: one window, the START button and the customization run.
#include <cstdio>
#include <exception>

#include "platform/platform.h"
#include "registry/registry.h"
#include "station/BrenvikMain.h"
#include "station/Slot.h"

int main() {
  // The command line is ignored, the toolkit's own options included; the display and the
  // platform come from the environment.
  static char name[] = "brenvik";
  static char* no_arguments[] = {name, nullptr};
  static int count = 1;
  try {
    vcl::TApplication application(count, no_arguments);
    application.Initialize();
    // A starter waiting for the window (gang start) learns when it is on the screen.
    application.OnFirstWindowShown(TellWindowShown);
    try {
      application.CreateForm(Form1);
      application.Run();
    } catch (const std::exception& e) {
      application.ShowException(e);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brenvik: %s\n", e.what());
  }
  // The registry's worker ends before the libraries it uses are torn down at exit.
  registry::link::Shutdown();
  return 0;
}
