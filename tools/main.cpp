// brenvik-tool: set up, check, probe and audit stations from the command line.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/commands.h"
#include "tools/tool.h"

namespace {

// The options before (or after) any subcommand.
struct GlobalOptions {
  bool quiet = false;
  bool verbose = false;
  std::string adapter;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"brenvik-tool: set up, check, probe and audit customization stations"};
  app.require_subcommand(1);
  // The global options are taken after a subcommand's name too ("probe --adapter 0x340").
  app.fallthrough();
  // --help shows each option's default; the subcommands inherit this.
  app.option_defaults()->always_capture_default();
  app.set_version_flag("-V,--version", "brenvik-tool 1.6.0");
  GlobalOptions global;
  app.add_flag("-q,--quiet", global.quiet, "only the results: no notes beside them");
  app.add_flag("-v,--verbose", global.verbose, "also say what is done, on standard error");
  const char* const adapter_help =
      "the adapter for probe and check, over TALVANE_ADAPTER: hardware, a base "
      "(0x300 ... 0x380, or hardware@BASE) or emulator:PATH";
  app.add_option("--adapter", global.adapter, adapter_help);

  std::vector<std::pair<CLI::App*, tool::Run>> runs;
  for (const tool::Command& command : tool::Commands()) {
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    // The same option in the subcommand's own --help, bound to the same value.
    if (command.adapter) sub->add_option("--adapter", global.adapter, adapter_help);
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
  if (global.quiet && global.verbose) {
    std::fprintf(stderr, "brenvik-tool: -q and -v together: give one\n");
    return tool::kUsage;
  }
  tool::SetVerbosity(global.quiet     ? tool::Verbosity::kQuiet
                     : global.verbose ? tool::Verbosity::kVerbose
                                      : tool::Verbosity::kNormal);
  // The one place the option overrides the environment: every reader of TALVANE_ADAPTER (the
  // driver's selection included) sees the adapter named here.
  if (!global.adapter.empty()) {
    const std::optional<std::string> value = tool::AdapterValue(global.adapter);
    if (!value) {
      std::fprintf(stderr,
                   "brenvik-tool: --adapter '%s' names no adapter: give hardware, a base (0x300, "
                   "0x320, 0x340, 0x360, 0x380), hardware@BASE or emulator:PATH\n",
                   global.adapter.c_str());
      return tool::kUsage;
    }
    setenv("TALVANE_ADAPTER", value->c_str(), 1);
    tool::Detail("adapter: %s", value->c_str());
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
