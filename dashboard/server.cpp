// The HTTP side: the door (address, token, sizes, timeouts, headers), the live stream, and the
// App behind it.
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "dashboard/dashboard.h"
#include "dashboard/sessions.h"
#include "files/files.h"

namespace dashboard {

namespace {

constexpr size_t kLargestBody = 4096;  // a sign-in form; nothing else takes a body
// Used for the read, write and keep-alive idle timeouts alike, so a connection that sends nothing
// gives its worker back after this long.
constexpr int kTimeoutSeconds = 5;
// How often the poller checks the source's change mark. It bounds how long a change waits before a
// recount starts.
constexpr auto kPollEvery = std::chrono::milliseconds(100);
constexpr auto kRecountEvery = std::chrono::seconds(30);  // the shift's rate moves with time
// The longest a stream waits for a new state before it writes a keep-alive comment line instead.
constexpr auto kKeepAliveEvery = std::chrono::seconds(10);
// The sign-in cookie: a session's id (dashboard/sessions.h), never the token.
constexpr const char* kCookie = "brenvik_session";

// The live state, computed once for every open stream: a poller watches the source's change
// mark and wakes the streams when the state is new.
class LiveHub {
 public:
  // The first state is counted before the poller starts, so a stream's first Wait already has a
  // state to send.
  explicit LiveHub(const App* app) : app_(app) {
    Recount();
    poller_ = std::thread([this] { Poll(); });
  }
  // Serve may already have called Stop; calling it again only sets the flag and wakes waiters. The
  // join returns once Poll sees stopping_.
  ~LiveHub() {
    Stop();
    poller_.join();
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  // Waits until the state is newer than `seen` (or the wait ends); false when stopping.
  bool Wait(int64_t* seen, std::string* state) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate guards against spurious wakeups. A caller whose `seen` is already behind
    // returns at once, with no wait.
    changed_.wait_for(lock, kKeepAliveEvery, [&] { return stopping_ || version_ != *seen; });
    if (stopping_) return false;
    if (version_ != *seen) {
      *seen = version_;
      *state = state_;
    } else {
      // An empty state tells the caller the wait timed out with nothing new, so it sends a
      // keep-alive comment.
      state->clear();
    }
    return true;
  }

 private:
  void Recount() {
    std::string error;
    // LiveJson runs without the mutex held, so streams waiting in Wait are not blocked while the
    // state is computed.
    std::string state = app_->LiveJson(&error);
    // An error becomes the object {"error": text}. The replace handler turns invalid UTF-8 in the
    // message into replacement characters instead of throwing.
    if (!error.empty())
      state = "{\"error\":" +
              nlohmann::json(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
              "}";
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a different text bumps the version, so a recount that yields the same state wakes no
    // stream and sends nothing.
    if (state != state_) {
      state_ = state;
      ++version_;
      changed_.notify_all();
    }
  }
  void Poll() {
    int64_t mark = app_->source()->ChangeMark();
    auto counted = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait returns true only when stopping was set, which ends the thread; otherwise it is
        // the 100 ms tick.
        if (changed_.wait_for(lock, kPollEvery, [&] { return stopping_; })) return;
      }
      const int64_t now_mark = app_->source()->ChangeMark();
      const auto now = std::chrono::steady_clock::now();
      // Recounts when the mark moved or 30 seconds have passed. For example, mark 7 and still 7
      // after 31 s recounts, because the rate moves with time.
      if (now_mark != mark || now - counted >= kRecountEvery) {
        mark = now_mark;
        counted = now;
        Recount();
      }
    }
  }
  const App* app_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  // Starts at 0 while each stream starts at -1, so a new stream's first Wait returns the current
  // state at once.
  int64_t version_ = 0;
  std::string state_;
  std::thread poller_;
};

// Passes with either an Authorization header of "Bearer " plus the token, compared with SameText,
// or a cookie naming a live session.
bool Authorised(const httplib::Request& req, const std::string& token, Sessions* sessions) {
  const std::string auth = req.get_header_value("Authorization");
  if (auth.rfind("Bearer ", 0) == 0 && SameText(auth.substr(7), token)) return true;
  const std::string cookies = req.get_header_value("Cookie");
  size_t at = 0;
  // Walks the Cookie header pair by pair. For "a=1; brenvik_session=ab" the pieces are "a=1" and "
  // brenvik_session=ab", the second stripped of its leading space before matching. Every pair with
  // the cookie's name is tried, so a stale duplicate does not hide a valid one.
  while (at < cookies.size()) {
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    std::string pair = cookies.substr(at, end - at);
    const size_t first = pair.find_first_not_of(' ');
    pair = first == std::string::npos ? "" : pair.substr(first);
    const std::string prefix = std::string(kCookie) + "=";
    if (pair.rfind(prefix, 0) == 0 && sessions->Valid(pair.substr(prefix.size()))) return true;
    at = end + 1;
  }
  return false;
}

void SetReply(httplib::Response& res, const Reply& reply, bool head) {
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  // A HEAD reply carries the status, headers and content type but no body.
  if (head) {
    res.set_header("Content-Type", reply.type);
  } else {
    res.set_content(reply.body, reply.type);
  }
}

std::string SignInPage(const std::string& message) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Sign in</title>"
         "<link rel=\"stylesheet\" href=\"/static/dashboard.css\"></head><body><main>"
         "<h1>Sign in</h1><p>" +
         Escape(message) +
         "</p><form method=\"post\" action=\"/signin\"><input type=\"password\" name=\"token\" "
         "autocomplete=\"off\" aria-label=\"token\"><button type=\"submit\">Sign in</button>"
         "</form></main></body></html>\n";
}

std::string ProgramFolder() {
  char path[4096];
  // readlink does not terminate the text, so only its first n bytes are used. The folder is
  // everything before the last slash.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  std::string p(path, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

}  // namespace

bool IsLoopback(const std::string& address) {
  if (address == "::1" || address == "localhost") return true;
  // 127.0.0.0/8, written as four decimal numbers.
  if (address.rfind("127.", 0) != 0) return false;
  int parts = 0;
  size_t at = 0;
  // The <= lets the loop visit the part after a trailing dot. That part is empty, so "127.0.0.1."
  // is rejected.
  while (at <= address.size()) {
    size_t end = address.find('.', at);
    if (end == std::string::npos) end = address.size();
    const std::string part = address.substr(at, end - at);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255) {
      return false;
    }
    ++parts;
    at = end + 1;
  }
  return parts == 4;
}

// Reads at most 4096 bytes and keeps only the first line, trimmed of leading spaces and of
// trailing spaces and carriage returns.
std::optional<std::string> ReadToken(const std::string& path, std::string* error) {
  const files::FileContent content = files::ReadRegularFile(path, 4096);
  if (content.status != files::ReadStatus::kRead) {
    *error = path + ": " +
             (content.status == files::ReadStatus::kMissing ? "no such file"
                                                            : "not a readable regular file");
    return std::nullopt;
  }
  std::string token = content.bytes.substr(0, content.bytes.find('\n'));
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  while (!token.empty() && token.front() == ' ') token.erase(0, 1);
  // The length is checked after trimming, so padding spaces do not count toward the 16 characters.
  if (token.size() < 16) {
    *error = path + ": a token of at least 16 characters on its first line";
    return std::nullopt;
  }
  for (const unsigned char c : token) {
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '/' ||
          c == '=')) {
      *error = path + ": a token of letters, digits and - _ . ~ + / = only";
      return std::nullopt;
    }
  }
  return token;
}

// Returns 1 for a bad token file or a failed bind, 2 for a non-loopback address without a token,
// and otherwise 0 or 1 by how listening ended.
int Serve(const ServeOptions& o, Source* source, const std::atomic<bool>* stop) {
  std::optional<std::string> token;
  if (!o.token_file.empty()) {
    std::string error;
    token = ReadToken(o.token_file, &error);
    if (!token) {
      std::fprintf(stderr, "brenvik-tool serve: %s\n", error.c_str());
      return 1;
    }
  }
  if (!IsLoopback(o.listen) && !token) {
    std::fprintf(stderr,
                 "brenvik-tool serve: %s is not this machine's loopback: give --token-file "
                 "(the dashboard listens elsewhere only behind a token)\n",
                 o.listen.c_str());
    return 2;
  }
  const std::string static_dir =
      !o.static_dir.empty() ? o.static_dir : ProgramFolder() + "/../share/brenvik/dashboard";
  App app(source, static_dir);
  LiveHub hub(&app);
  Sessions sessions(o.session_lifetime);
  std::atomic<int> live{0};

  httplib::Server server;
  // Each open stream holds a pool thread for as long as it lasts, so the pool has room for
  // max_live streams plus 8 threads for everything else.
  const size_t threads = static_cast<size_t>(o.max_live) + 8;
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server.set_payload_max_length(kLargestBody);
  server.set_read_timeout(kTimeoutSeconds, 0);
  server.set_write_timeout(kTimeoutSeconds, 0);
  server.set_keep_alive_timeout(kTimeoutSeconds);
  server.set_keep_alive_max_count(100);
  // Small answers go out at once, not after the peer's delayed acknowledgement.
  server.set_tcp_nodelay(true);

  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                   "connect-src 'self'; form-action 'self'; base-uri 'none'; "
                   "frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    // Requests pass when no token is set, for static files and the sign-in page, or once
    // authorised. The security headers above are set on every reply either way.
    if (!token || req.path.rfind("/static/", 0) == 0 || req.path == "/signin" ||
        Authorised(req, *token, &sessions)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (req.path.rfind("/api/", 0) == 0) {
      SetReply(res, JsonError(401, "a bearer token or the sign-in cookie is needed"), false);
      res.set_header("WWW-Authenticate", "Bearer");
    } else {
      res.status = 401;
      res.set_content(SignInPage("This dashboard needs its token."), "text/html; charset=utf-8");
    }
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Post("/signin", [&](const httplib::Request& req, httplib::Response& res) {
    // With no token configured the form is answered 404, since there is nothing to sign in to.
    if (token && req.has_param("token") && SameText(req.get_param_value("token"), *token)) {
      const std::optional<std::string> session = sessions.Open();
      if (!session) {
        res.status = 503;
        res.set_content(SignInPage("No session can be opened now; the bearer token still works."),
                        "text/html; charset=utf-8");
        return;
      }
      res.status = 303;
      res.set_header("Location", "/");
      // Max-Age equals the session lifetime, so the browser drops the cookie about when the server
      // would stop accepting it.
      res.set_header("Set-Cookie", std::string(kCookie) + "=" + *session +
                                       "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                       std::to_string(o.session_lifetime.count()));
      return;
    }
    res.status = token ? 401 : 404;
    res.set_content(SignInPage(token ? "That is not the token." : "No token is needed here."),
                    "text/html; charset=utf-8");
  });
  server.Get("/signin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(SignInPage(token ? "This dashboard needs its token." : "No token is needed."),
                    "text/html; charset=utf-8");
  });

  // The live stream: the whole live state as one event whenever it changes, a comment line
  // every few seconds otherwise (a gone client is noticed at the next write).
  server.Get("/api/v1/events", [&](const httplib::Request&, httplib::Response& res) {
    // fetch_add returns the count before this stream. With max_live 4, the fifth concurrent stream
    // sees 4, undoes its increment and is turned away.
    if (live.fetch_add(1) >= o.max_live) {
      live.fetch_sub(1);
      SetReply(res, JsonError(503, "too many live streams open"), false);
      return;
    }
    // A shared pointer whose deleter only decrements the counter. The provider lambda and its
    // copies share it, so the slot is freed when the last copy is destroyed, however the stream
    // ends.
    auto held =
        std::shared_ptr<std::atomic<int>>(&live, [](std::atomic<int>* n) { n->fetch_sub(1); });
    res.set_chunked_content_provider(
        "text/event-stream",
        [&hub, held, seen = int64_t{-1}](size_t, httplib::DataSink& sink) mutable {
          std::string state;
          if (!hub.Wait(&seen, &state)) {
            sink.done();
            return false;
          }
          const std::string event =
              state.empty() ? std::string(": still here\n\n") : "data: " + state + "\n\n";
          // A failed write, such as to a client that has gone, returns false and ends the stream.
          return sink.write(event.data(), event.size());
        });
  });

  // Everything not routed above goes to App::Handle, through a Request holding the method, path,
  // target and parameters.
  auto to_app = [&](const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [name, value] : req.params) r.params.emplace(name, value);
    SetReply(res, app.Handle(r), req.method == "HEAD");
  };
  server.Get(".*", to_app);
  server.Post(".*", to_app);
  server.Put(".*", to_app);
  server.Delete(".*", to_app);
  server.Patch(".*", to_app);
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Only replies that have no body and are not streams get the JSON error, so a body a handler
    // already set is kept.
    if (res.body.empty() && !res.is_chunked_content_provider_) {
      SetReply(res,
               JsonError(res.status, res.status == 413   ? "request too large"
                                     : res.status == 414 ? "target too long"
                                     : res.status == 404 ? "no such resource"
                                                         : "bad request"),
               false);
    }
  });

  int port = o.port;
  if (o.port == 0) {
    // Port 0 lets the system pick a free port; bind_to_any_port returns it, or a value below 1 on
    // failure.
    port = server.bind_to_any_port(o.listen);
  } else if (!server.bind_to_port(o.listen, o.port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "brenvik-tool serve: cannot listen on %s port %d\n", o.listen.c_str(),
                 o.port);
    return 1;
  }
  // An address with a colon is taken as IPv6 and printed in brackets, as a URL needs.
  const bool v6 = o.listen.find(':') != std::string::npos;
  std::printf("listening on http://%s%s%s:%d/\n", v6 ? "[" : "", o.listen.c_str(), v6 ? "]" : "",
              port);
  std::fflush(stdout);
  // The callback receives the port actually bound, which differs from o.port when 0 was asked.
  if (o.on_listening) o.on_listening(port);

  std::thread watcher;
  std::atomic<bool> ended{false};
  if (stop != nullptr) {
    // Checks the outside stop flag every 100 ms. When it is set, the hub is stopped first so
    // waiting streams end, then the server. `ended` lets the thread leave when the server stopped
    // on its own.
    watcher = std::thread([&] {
      while (!ended && !*stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      hub.Stop();
      server.stop();
    });
  }
  const bool ok = server.listen_after_bind();
  ended = true;
  // Stopping the hub here wakes any stream still waiting; the hub's destructor later joins the
  // poller.
  hub.Stop();
  if (watcher.joinable()) watcher.join();
  return ok ? 0 : 1;
}

}  // namespace dashboard
