// brenvik-tool: set up, check, probe and audit stations from the command line.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include "tools/commands.h"
#include "tools/tool.h"

int main(int argc, char** argv) {
  CLI::App app{"brenvik-tool: set up, check, probe and audit customization stations"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "brenvik-tool 1.6.0");

  std::vector<std::pair<CLI::App*, tool::Run>> runs;
  for (const tool::Command& command : tool::Commands()) {
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    runs.emplace_back(sub, command.set_up(*sub));
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);  // 0
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --version
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return tool::kUsage;
  }
  try {
    for (const auto& [sub, run] : runs) {
      if (sub->parsed()) return run();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brenvik-tool: %s\n", e.what());
    return tool::kFindings;
  }
  return tool::kUsage;
}
