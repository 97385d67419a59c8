/*
 * Registers the `serve` subcommand and, when it was chosen, opens the journal and hands it to the
 * dashboard server until a stop signal. The constructor binds each option to options_, so Run
 * reads them only after CLI11 has parsed the command line. SIGINT and SIGTERM set g_stop, whose
 * address dashboard::Serve receives.
 */
#include "serve.h"

#include <csignal>
#include <cstdio>

namespace tool {

namespace {

std::atomic<bool> g_stop{false};

// It only stores to the atomic flag, so it does no other work inside a signal handler.
void Stop(int) { g_stop = true; }

}  // namespace

ServeCommand::ServeCommand(CLI::App& app) {
  serve_ = app.add_subcommand("serve",
                              "the floor, a page per station and module, and a JSON API "
                              "over the journal, in a browser (read-only)");
  serve_->add_option("--journal", options_.journal,
                     "the journal (default: ./" + std::string(journal::kJournalFile) + ")");
  serve_->add_option("--listen", options_.listen,
                     "the address to listen on (default 127.0.0.1; another needs --token-file)");
  serve_
      ->add_option("--port", options_.port,
                   "the port (default 8080; 0: any free port, printed on the first line)")
      ->check(CLI::Range(0, 65535));
  serve_->add_option("--token-file", options_.token_file,
                     "a file whose first line is the token every request must bring (bearer "
                     "token or the sign-in cookie)");
}

std::optional<int> ServeCommand::Run() const {
  // Nothing here lets the caller move on to check the other subcommands.
  if (!serve_->parsed()) return std::nullopt;
  std::string error;
  auto source = dashboard::OpenJournalSource(options_.journal, &error);
  if (!source) {
    std::fprintf(stderr, "brenvik-tool serve: %s\n", error.c_str());
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = Stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Ignoring SIGPIPE makes a write to a closed client connection return an error instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  return dashboard::Serve(options_, source.get(), &g_stop);
}

}  // namespace tool
