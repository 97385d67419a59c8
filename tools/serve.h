// serve: the dashboard over a station's journal, from the engineer's tool.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>

#include "dashboard.h"

namespace tool {

// Adds `serve` to the tool's command line.
class ServeCommand {
 public:
  explicit ServeCommand(CLI::App& app);
  // The exit status of `serve`, or nothing when another subcommand was given.
  std::optional<int> Run() const;

 private:
  dashboard::ServeOptions options_;
  CLI::App* serve_;
};

}  // namespace tool
