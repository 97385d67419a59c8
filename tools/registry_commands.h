// registry: the factory registry from the engineer's tool (init, status, ship, lookup, audit).
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

namespace tool {

struct RegistryOptions {
  std::string service;  // a libpq service name
  std::string format = "table";
  std::string journal;  // ship: the journal whose rows go to the registry
  int64_t site = -1, pc = -1;
  std::string host, folder;  // ship: the station's, by default this machine and the journal's
  std::string serial;        // lookup
};

// Adds `registry` and its subcommands to the tool's command line.
class RegistryCommand {
 public:
  explicit RegistryCommand(CLI::App& app);
  // The exit status of the registry subcommand given, or nothing when another one was.
  std::optional<int> Run() const;

 private:
  RegistryOptions options_;
  CLI::App* init_;
  CLI::App* status_;
  CLI::App* ship_;
  CLI::App* lookup_;
  CLI::App* audit_;
};

}  // namespace tool
