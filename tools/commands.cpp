/*
 * Holds the registry of brenvik-tool's subcommands and the shared --format option. Commands builds
 * the list once, on first call, as a function-local static and returns it by reference. Each entry
 * pairs a name and help text with the set-up function that binds that subcommand's options. check
 * and probe are the two entries flagged as touching an adapter.
 */
#include "tools/commands.h"

namespace tool {

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands{
      {"checksum", "the image's XOR checksum, as ChecksumBin wants it", SetUpChecksum},
      {"check", "whether the station would start and run, and why not", SetUpCheck, true},
      {"probe", "what the adapter probe reads at each of the five bases", SetUpProbe, true},
      {"report", "the records of report files, and damaged records", SetUpReport},
      {"audit", "serials given twice and colliding site and PC numbers across stations",
       SetUpAudit},
      {"journal", "the runs of the production journal", SetUpJournal},
      {"stats", "runs by outcome, yield and cycle time per period", SetUpStats},
      {"gang", "start or stop one station window per adapter slot", SetUpGang},
      {"registry", "the factory registry shared by every station", SetUpRegistry},
      {"serve",
       "the floor, a page per station and module, and a JSON API over the journal, in a "
       "browser (read-only)",
       SetUpServe},
  };
  return commands;
}

void AddFormatOption(CLI::App& command, std::string* format) {
  // CLI11 rejects any --format other than these three while parsing, so no command has to handle
  // another value.
  command.add_option("--format", *format, "table, csv or json")
      ->check(CLI::IsMember({"table", "csv", "json"}));
}

}  // namespace tool
