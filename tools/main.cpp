// brenvik-tool: set up, check, probe and audit stations from the command line.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#include "journal.h"
#include "registry_commands.h"
#include "serve.h"
#include "tool.h"

int main(int argc, char** argv) {
  CLI::App app{"brenvik-tool: set up, check, probe and audit customization stations"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "brenvik-tool 1.6.0");
  const std::vector<std::string> list_formats{"table", "csv", "json"};

  tool::ChecksumOptions checksum;
  auto* c = app.add_subcommand("checksum", "the image's XOR checksum, as ChecksumBin wants it");
  c->add_option("IMAGE", checksum.image, "the firmware image")->required();
  c->add_flag("--write", checksum.write,
              "also set Binary (the absolute path) and ChecksumBin in the settings file");

  auto* check = app.add_subcommand("check", "whether the station would start and run, and why not");

  tool::ProbeOptions probe;
  auto* p = app.add_subcommand("probe", "what the adapter probe reads at each of the five bases");
  p->add_flag("--reset", probe.reset,
              "also reset the module, agree the size and read its identity (never writes it)");
  p->add_option("--format", probe.format, "table, csv or json")->check(CLI::IsMember(list_formats));

  tool::ReportOptions report;
  auto* r = app.add_subcommand("report", "the records of report files, and damaged records");
  r->add_option("FILE", report.files, "report files (RepOsm*.txt)")->required();
  r->add_option("--format", report.format, "table, csv or json")
      ->check(CLI::IsMember(list_formats));

  tool::AuditOptions audit;
  auto* a = app.add_subcommand(
      "audit", "serials given twice and colliding site and PC numbers across stations");
  a->add_option("PATH", audit.paths, "folders of stations (report files and journals)")->required();
  a->add_option("--format", audit.format, "table, csv or json")->check(CLI::IsMember(list_formats));

  tool::JournalOptions journal_options;
  journal_options.journal = journal::kJournalFile;
  auto* j = app.add_subcommand("journal", "the runs of the production journal");
  j->add_option("--journal", journal_options.journal,
                "the journal (default: ./" + std::string(journal::kJournalFile) + ")");
  j->add_option("--since", journal_options.since, "runs started on or after DATE (YYYY-MM-DD)");
  j->add_option("--until", journal_options.until, "runs started before DATE (YYYY-MM-DD)");
  j->add_option("--outcome", journal_options.outcome,
                "only runs of this outcome (MODULE OK, RESET NOK, ..., interrupted)");
  j->add_option("--format", journal_options.format, "table, csv or json")
      ->check(CLI::IsMember(list_formats));

  tool::StatsOptions stats;
  stats.journal = journal::kJournalFile;
  auto* s = app.add_subcommand("stats", "runs by outcome, yield and cycle time per period");
  s->add_option("--journal", stats.journal,
                "the journal (default: ./" + std::string(journal::kJournalFile) + ")");
  s->add_option("--by", stats.by, "hour, day or month")
      ->check(CLI::IsMember({"hour", "day", "month"}));
  s->add_option("--format", stats.format, "table, csv or json")->check(CLI::IsMember(list_formats));
  s->add_option("--chart", stats.chart, "also draw the figures into FILE (.png or .svg)");

  tool::GangOptions gang;
  auto* g = app.add_subcommand("gang", "start or stop one station window per adapter slot");
  g->require_subcommand(1);
  auto* gs = g->add_subcommand("start", "one window per adapter, slot 1, 2, ... in this order");
  gs->add_option("ADAPTER", gang.adapters, "a base (0x300 ... 0x380) or emulator:PATH")->required();
  gs->add_option("--program", gang.program,
                 "the station program (default: brenvik beside "
                 "this tool)");
  auto* gq = g->add_subcommand("stop", "ends the slots started from this folder");

  tool::RegistryCommand registry(app);
  tool::ServeCommand serve(app);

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
    if (c->parsed()) return tool::Checksum(checksum);
    if (check->parsed()) return tool::Check();
    if (p->parsed()) return tool::Probe(probe);
    if (r->parsed()) return tool::Report(report);
    if (a->parsed()) return tool::Audit(audit);
    if (j->parsed()) return tool::Journal(journal_options);
    if (s->parsed()) return tool::Stats(stats);
    if (gs->parsed()) return tool::GangStart(gang);
    if (gq->parsed()) return tool::GangStop();
    if (auto status = registry.Run()) return *status;
    if (auto status = serve.Run()) return *status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brenvik-tool: %s\n", e.what());
    return tool::kFindings;
  }
  return tool::kUsage;
}
