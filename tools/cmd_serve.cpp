// serve: the dashboard over a station's journal or the factory registry, in a browser
// (read-only).
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "dashboard/dashboard.h"
#include "journal/journal.h"
#include "tools/commands.h"
#include "tools/tool.h"

namespace tool {

namespace {

// Set only by the signal handler and read by dashboard::Serve through the pointer it is given. It
// is atomic so a write made inside the handler is seen by the serving loop.
std::atomic<bool> g_stop{false};

void Stop(int) { g_stop = true; }

int Serve(const dashboard::ServeOptions& o) {
  std::string error;
  // A registry service replaces the journal. --excludes on the options below keeps both from being
  // given.
  auto source = o.registry.empty() ? dashboard::OpenJournalSource(o.journal, &error)
                                   : dashboard::OpenRegistrySource(o.registry, &error);
  if (!source) {
    // A journal or a registry that cannot be read is input the tool cannot use.
    std::fprintf(stderr, "brenvik-tool serve: %s\n", error.c_str());
    return kUsage;
  }
  // The handlers are installed only once the source opened. They just raise g_stop, leaving
  // dashboard::Serve to wind down. SIGPIPE is ignored so a browser that closes a connection
  // mid-write yields a write error instead of ending the process.
  struct sigaction action {};
  action.sa_handler = Stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return dashboard::Serve(o, source.get(), &g_stop);
}

}  // namespace

Run SetUpServe(CLI::App& command) {
  auto o = std::make_shared<dashboard::ServeOptions>();
  CLI::Option* journal =
      command.add_option("--journal", o->journal,
                         "the journal (default: ./" + std::string(journal::kJournalFile) + ")");
  command
      .add_option("--registry", o->registry,
                  "the libpq service (pg_service.conf) of a factory registry to show instead "
                  "of a journal (a viewer's login; its password in .pgpass)")
      ->excludes(journal);
  command.add_option("--listen", o->listen,
                     "the address to listen on (default 127.0.0.1; another needs --token-file)");
  command
      .add_option("--port", o->port,
                  "the port (default 8080; 0: any free port, printed on the first line)")
      ->check(CLI::Range(0, 65535));
  command.add_option("--token-file", o->token_file,
                     "a file whose first line is the token every request must bring (bearer "
                     "token or the sign-in cookie)");
  return [o] { return Serve(*o); };
}

}  // namespace tool
