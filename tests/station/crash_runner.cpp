// A station that customizes one fresh blank module after another, for the crash test to kill
// at any moment. Usage: crash_runner DIR FIRST COUNT [SLOW]
// Module i is described by DIR/module-i.state; message boxes are appended to DIR/boxes.log.
// Module SLOW takes a minute (real time) over each image block: a test kills the runner in
// its download.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/messages.h"
#include "platform/vcl.h"
#include "registry/station_link.h"
#include "station/BrenvikMain.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: crash_runner DIR FIRST COUNT [SLOW]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int first = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  const int slow = argc == 5 ? std::atoi(argv[4]) : 0;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // A station that probes: it claims each module's adapter at its START, not the test's module
  // at start-up.
  unsetenv("TALVANE_ADAPTER");
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  if (chdir(dir.c_str()) != 0) return 2;
  platform::SetMessageBoxHandler([&](const platform::MessageBoxRequest& r) {
    const std::string line = r.text + "\n";
    const int fd = open((dir + "/boxes.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      if (write(fd, line.data(), line.size()) < 0) perror("boxes.log");
      fsync(fd);
      close(fd);
    }
    return platform::IDOK;
  });
  vcl::TApplication application(argc, argv);
  application.Initialize();
  application.CreateForm(Form1);
  Form1->RunTime = [] {
    std::tm t{};
    t.tm_year = 99;
    t.tm_mon = 2;
    t.tm_mday = 15;
    t.tm_wday = 1;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 9;
    return t;
  };
  for (int i = first; i < first + count; ++i) {
    const std::string state = dir + "/module-" + std::to_string(i) + ".state";
    std::ofstream(state) << (i == slow ? "identity =\nclock = real\nblock_ms = 60000\n"
                                       : "identity =\nclock = virtual\n");
    setenv("TALVANE_ADAPTER", ("emulator:" + state).c_str(), 1);
    Form1->Button1->Click();
  }
  registry::link::Shutdown();
  return 0;
}
