// The subcommands of brenvik-tool, one file each (cmd_*.cpp). A subcommand's set-up adds its
// options to its own CLI11 subcommand, binding them to an options struct of its own, and
// returns what runs it once the command line is parsed: the exit status.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace tool {

using Run = std::function<int()>;

struct Command {
  const char* name;
  const char* help;
  Run (*set_up)(CLI::App& command);
  bool adapter = false;  // it touches an adapter: --adapter shows in its own --help
};

// The subcommands in the order --help lists them.
const std::vector<Command>& Commands();

// The --format option of a listing: table, csv or json.
void AddFormatOption(CLI::App& command, std::string* format);

Run SetUpChecksum(CLI::App& command);
Run SetUpCheck(CLI::App& command);
Run SetUpProbe(CLI::App& command);
Run SetUpReport(CLI::App& command);
Run SetUpAudit(CLI::App& command);
Run SetUpJournal(CLI::App& command);
Run SetUpStats(CLI::App& command);
Run SetUpGang(CLI::App& command);
Run SetUpRegistry(CLI::App& command);
Run SetUpServe(CLI::App& command);

}  // namespace tool
