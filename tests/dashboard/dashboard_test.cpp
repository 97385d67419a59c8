// The dashboard's API and pages over a small journal, and its door over real HTTP: paging and
// filters, bad parameters, escaping, static files and traversal, the token and the sign-in.
#include "dashboard/dashboard.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "dashboard/sessions.h"
#include "tests/test_dir.h"

namespace dashboard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kHostile = "<script>alert(1)</script>";

class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("brenvik-dashboard-");
    fs::create_directories(dir_ / "static");
    std::ofstream(dir_ / "static" / "dashboard.js") << "// the script\n";
    std::ofstream(dir_ / "secret.txt") << "not for the web\n";
    std::string error;
    auto j = journal::Journal::Open((dir_ / journal::kJournalFile).string(), &error);
    ASSERT_TRUE(j) << error;
    // Ten runs, alternately in slot 1 and 2, an hour apart on 2026-12-12 from 08:00: the
    // fourth (slot 2) failed its download, the ninth carries a hostile identity, the tenth
    // is under way in its download.
    for (int i = 1; i <= 10; ++i) {
      journal::RunRecord r;
      char at[64];
      std::snprintf(at, sizeof at, "2026-12-12T%02d:00:00+00:00", 7 + i);
      r.started_at = at;
      r.slot = i % 2 == 1 ? "1" : "2";
      r.id = j->BeginRun(r, &error);
      ASSERT_GT(r.id, 0) << error;
      if (i == 10) {
        ASSERT_TRUE(j->UpdateLive(r.id, "download", 7, 41, &error)) << error;
        continue;
      }
      r.finished_at = at;
      r.duration_ms = 1000 * i;
      r.outcome = i == 4 ? "UPDATE NOK" : "MODULE OK";
      r.failed_stage = i == 4 ? "download" : "";
      r.serial = i == 9 ? kHostile : "DV1220" + std::to_string(100 + i);
      r.serial_source = i == 9 ? "module" : "new";
      r.identity_state = i == 9 ? "" : "stored";
      r.report_written = true;
      ASSERT_TRUE(j->FinishRun(r, &error)) << error;
    }
    source_ = OpenJournalSource((dir_ / journal::kJournalFile).string(), &error);
    ASSERT_TRUE(source_) << error;
    // 2026-12-12T18:30 UTC (the tests' zone is the machine's; the figures use text prefixes).
    app_ = std::make_unique<App>(source_.get(), (dir_ / "static").string(),
                                 [] { return int64_t{1797100200}; });
  }
  void TearDown() override { fs::remove_all(dir_); }

  Reply Get(const std::string& path, std::multimap<std::string, std::string> params = {}) {
    Request r;
    r.path = path;
    r.target = path;
    r.params = std::move(params);
    return app_->Handle(r);
  }
  static std::vector<int64_t> Ids(const Reply& reply) {
    std::vector<int64_t> ids;
    const json body = json::parse(reply.body);
    for (const auto& run : body.at("runs")) ids.push_back(run.at("id"));
    return ids;
  }

  fs::path dir_;
  std::unique_ptr<Source> source_;
  std::unique_ptr<App> app_;
};

TEST_F(DashboardTest, RunsArePagedNewestFirstAndFiltered) {
  struct Case {
    std::multimap<std::string, std::string> params;
    std::vector<int64_t> ids;
    std::optional<int64_t> next_before;
  } cases[] = {
      {{}, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, std::nullopt},
      {{{"limit", "3"}}, {10, 9, 8}, 8},
      {{{"limit", "3"}, {"before", "8"}}, {7, 6, 5}, 5},
      {{{"limit", "3"}, {"before", "2"}}, {1}, std::nullopt},
      {{{"slot", "2"}}, {10, 8, 6, 4, 2}, std::nullopt},
      {{{"slot", "2"}, {"limit", "2"}, {"before", "8"}}, {6, 4}, 4},
      {{{"outcome", "UPDATE NOK"}}, {4}, std::nullopt},
      {{{"outcome", "running"}}, {10}, std::nullopt},
      {{{"serial", "DV1220103"}}, {3}, std::nullopt},
      {{{"since", "2026-12-12T15"}}, {10, 9, 8}, std::nullopt},
      {{{"since", "2026-12-12T10:00:00"}, {"until", "2026-12-12T12"}}, {4, 3}, std::nullopt},
      {{{"until", "2026-12-11"}}, {}, std::nullopt},
      {{{"station", "local"}, {"slot", "1"}, {"outcome", "MODULE OK"}},
       {9, 7, 5, 3, 1},
       std::nullopt},
      {{{"slot", ""}}, {}, std::nullopt},  // a single station's runs: none in a gang
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& [k, v] : c.params) label += k + "=" + v + " ";
    const Reply reply = Get("/api/v1/runs", c.params);
    ASSERT_EQ(reply.status, 200) << label << reply.body;
    EXPECT_EQ(reply.type, "application/json");
    EXPECT_EQ(Ids(reply), c.ids) << label;
    const json next = json::parse(reply.body).at("next_before");
    if (c.next_before) {
      EXPECT_EQ(next, *c.next_before) << label;
    } else {
      EXPECT_TRUE(next.is_null()) << label;
    }
  }
}

TEST_F(DashboardTest, BadParametersAreRefusedAsJson) {
  struct Case {
    std::string path;
    std::multimap<std::string, std::string> params;
    int status;
    std::string says;
  } cases[] = {
      {"/api/v1/runs", {{"limit", "0"}}, 400, "limit must lie between 1 and 500"},
      {"/api/v1/runs", {{"limit", "501"}}, 400, "limit must lie between"},
      {"/api/v1/runs", {{"limit", "ten"}}, 400, "limit must be a number"},
      {"/api/v1/runs", {{"limit", "-1"}}, 400, "limit must be a number"},
      {"/api/v1/runs", {{"before", "1e3"}}, 400, "before must be a number"},
      {"/api/v1/runs", {{"before", "99999999999999999999"}}, 400, "before must be a number"},
      {"/api/v1/runs", {{"outcome", "OK"}}, 400, "outcome must be one of"},
      {"/api/v1/runs", {{"since", "yesterday"}}, 400, "since must be YYYY-MM-DD"},
      {"/api/v1/runs", {{"until", "2026-12-12' OR 1=1"}}, 400, "until must be YYYY-MM-DD"},
      {"/api/v1/runs", {{"format", "xml"}}, 400, "format must be json or csv"},
      {"/api/v1/runs", {{"limit", "1"}, {"limit", "2"}}, 400, "limit given twice"},
      {"/api/v1/runs", {{"colour", "red"}}, 400, "unknown parameter colour"},
      {"/api/v1/runs", {{"serial", std::string(65, 'D')}}, 400, "serial is too long"},
      {"/api/v1/runs", {{"slot", "1\n2"}}, 400, "control character"},
      {"/api/v1/runs", {{"station", "elsewhere"}}, 404, "no station elsewhere"},
      {"/api/v1/stats", {{"by", "week"}}, 400, "by must be hour or day"},
      {"/api/v1/stations", {{"x", "1"}}, 400, "unknown parameter x"},
      {"/api/v1/nothing", {}, 404, "no such resource"},
  };
  for (const Case& c : cases) {
    const Reply reply = Get(c.path, c.params);
    const std::string label = c.path + " " + c.says;
    EXPECT_EQ(reply.status, c.status) << label;
    EXPECT_EQ(reply.type, "application/json") << label;
    const json body = json::parse(reply.body);
    EXPECT_EQ(body.at("status"), c.status) << label;
    EXPECT_NE(body.at("message").get<std::string>().find(c.says), std::string::npos)
        << label << ": " << reply.body;
  }
  Request post;
  post.method = "POST";
  post.path = post.target = "/api/v1/runs";
  const Reply refused = app_->Handle(post);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(json::parse(refused.body).at("status"), 405);
}

TEST_F(DashboardTest, LiveStateShowsEachSlotAsItsWindowDoes) {
  std::string error;
  const json live = json::parse(app_->LiveJson(&error));
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(live.at("tiles").size(), 2u);
  const json& one = live.at("tiles")[0];
  EXPECT_EQ(one.at("slot"), "1");
  EXPECT_EQ(one.at("status"), "MODULE OK");
  EXPECT_EQ(one.at("colour"), "green");
  EXPECT_EQ(one.at("serial"), kHostile);
  const json& two = live.at("tiles")[1];
  EXPECT_EQ(two.at("status"), "WORKING");
  EXPECT_EQ(two.at("colour"), "blue");
  EXPECT_EQ(two.at("stage"), "download");
  EXPECT_EQ(two.at("blocks_acknowledged"), 7);
  EXPECT_EQ(two.at("blocks_total"), 41);
  // The same through the API.
  EXPECT_EQ(json::parse(Get("/api/v1/live").body).at("tiles"), live.at("tiles"));

  // A slot's outcomes and colours, and a slot with no run yet.
  struct Case {
    std::string outcome, status, colour;
  } cases[] = {{"MODULE OK", "MODULE OK", "green"}, {"RESET NOK", "RESET NOK", "red"},
               {"WRITE NOK", "WRITE NOK", "red"},   {"UPDATE NOK", "UPDATE NOK", "red"},
               {"running", "WORKING", "blue"},      {"interrupted", "interrupted", "grey"}};
  for (const Case& c : cases) {
    journal::RunRecord r;
    r.outcome = c.outcome;
    const Tile t = TileOf(&r);
    EXPECT_EQ(t.status, c.status) << c.outcome;
    EXPECT_EQ(t.colour, c.colour) << c.outcome;
  }
  EXPECT_EQ(TileOf(nullptr).status, "READY");
  EXPECT_EQ(TileOf(nullptr).colour, "blue");
}

TEST_F(DashboardTest, StatisticsCountPerPeriod) {
  const Reply reply =
      Get("/api/v1/stats", {{"by", "hour"}, {"since", "2026-12-12"}, {"slot", "2"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json periods = json::parse(reply.body).at("periods");
  ASSERT_EQ(periods.size(), 5u) << reply.body;
  EXPECT_EQ(periods[0].at("period"), "2026-12-12T09");
  EXPECT_EQ(periods[0].at("yield"), 1.0);
  EXPECT_EQ(periods[1].at("period"), "2026-12-12T11");
  EXPECT_EQ(periods[1].at("failed_download"), 1);
  EXPECT_EQ(periods[1].at("yield"), 0.0);
  EXPECT_EQ(periods[1].at("mean_cycle_ms"), 4000);
  EXPECT_TRUE(periods[4].at("yield").is_null());  // only the run under way
  const json days =
      json::parse(Get("/api/v1/stats", {{"by", "day"}, {"since", "2026-12-01"}}).body);
  ASSERT_EQ(days.at("periods").size(), 1u);
  EXPECT_EQ(days.at("periods")[0].at("runs"), 10);
  EXPECT_EQ(days.at("periods")[0].at("module_ok"), 8);
  EXPECT_EQ(days.at("periods")[0].at("finished"), 9);
}

TEST_F(DashboardTest, AModuleOfHostileIdentityIsShownAsText) {
  for (const std::string& path :
       {std::string("/"), std::string("/station/local"), std::string("/module")}) {
    std::multimap<std::string, std::string> params;
    if (path == "/module") params.emplace("serial", kHostile);
    const Reply page = Get(path, params);
    ASSERT_EQ(page.status, 200) << path << page.body;
    EXPECT_EQ(page.body.find("<script>alert"), std::string::npos) << path;
    EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << path;
    // The one script is the static file.
    EXPECT_NE(page.body.find("<script src=\"/static/dashboard.js\"></script>"), std::string::npos);
  }
  const Reply module = Get("/module", {{"serial", kHostile}});
  EXPECT_NE(module.body.find("<span class=\"count\">1</span> records"), std::string::npos);
  // The record's serial goes into links encoded.
  EXPECT_NE(module.body.find("/api/v1/serials/%3Cscript%3Ealert%281%29%3C%2Fscript%3E?format=csv"),
            std::string::npos);

  struct Case {
    std::string text, html;
  } cases[] = {{"plain", "plain"},
               {"a&b", "a&amp;b"},
               {"<b>", "&lt;b&gt;"},
               {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
               {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(Escape(c.text), c.html) << c.text;
}

TEST_F(DashboardTest, CsvExportsWhatThePageShows) {
  const Reply csv = Get("/api/v1/runs", {{"slot", "1"}, {"limit", "2"}, {"format", "csv"}});
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.type, "text/csv; charset=utf-8");
  std::vector<std::string> lines;
  std::istringstream in(csv.body);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << csv.body;
  EXPECT_EQ(lines[0].rfind("id,station,slot,started_at,", 0), 0u);
  EXPECT_EQ(lines[1].rfind("9,local,1,2026-12-12T16:00:00+00:00,", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(",<script>alert(1)</script>,"), std::string::npos);
  EXPECT_EQ(lines[2].rfind("7,local,1,", 0), 0u);

  struct Case {
    std::string text, cell;
  } cases[] = {{"DV1", "DV1"},
               {"a,b", "\"a,b\""},
               {"say \"hi\"", "\"say \"\"hi\"\"\""},
               {"=HYPERLINK(1)", "'=HYPERLINK(1)"},
               {"+1", "'+1"},
               {"-12", "-12"},
               {"@SUM(A1)", "'@SUM(A1)"},
               {"two\nlines", "\"two\nlines\""}};
  for (const Case& c : cases) EXPECT_EQ(CsvCell(c.text), c.cell) << c.text;
}

TEST_F(DashboardTest, StaticFilesComeOnlyFromTheStaticFolder) {
  struct Case {
    std::string path, target;
    int status;
  } cases[] = {
      {"/static/dashboard.js", "/static/dashboard.js", 200},
      {"/static/../secret.txt", "/static/../secret.txt", 404},
      {"/static/../secret.txt", "/static/%2e%2e/secret.txt", 404},
      {"/static/dashboard.js", "/static/dashboard%2Ejs", 404},
      {"/static/.hidden.js", "/static/.hidden.js", 404},
      {"/static/sub/dashboard.js", "/static/sub/dashboard.js", 404},
      {"/static/missing.js", "/static/missing.js", 404},
      {"/static/secret.txt", "/static/secret.txt", 404},
  };
  for (const Case& c : cases) {
    Request r;
    r.path = c.path;
    r.target = c.target;
    const Reply reply = app_->Handle(r);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body.find("not for the web"), std::string::npos) << c.target;
  }
  // A link in the static folder is not followed.
  fs::create_symlink(dir_ / "secret.txt", dir_ / "static" / "linked.js");
  Request linked;
  linked.path = linked.target = "/static/linked.js";
  EXPECT_EQ(app_->Handle(linked).status, 404);
}

// The server on a kernel-chosen port, for requests over a real socket.
class ServedTest : public DashboardTest {
 protected:
  void Start(ServeOptions o) {
    std::promise<int> bound;
    auto port = bound.get_future();
    o.static_dir = (dir_ / "static").string();
    o.port = 0;
    o.on_listening = [&bound](int p) { bound.set_value(p); };
    server_ = std::thread([this, o] { status_ = Serve(o, source_.get(), &stop_); });
    ASSERT_EQ(port.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    port_ = port.get();
  }
  void TearDown() override {
    stop_ = true;
    if (server_.joinable()) server_.join();
    DashboardTest::TearDown();
  }
  // Sends the request as written and returns the whole answer.
  std::string Raw(const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    ::close(fd);
    return answer;
  }
  std::string Get(const std::string& target, const std::string& headers = "") {
    return Raw("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers +
               "\r\n");
  }
  static int Status(const std::string& answer) {
    return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
  }
  std::string SignIn(const std::string& form) {
    return Raw(
        "POST /signin HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form);
  }
  // The value of the answer's header NAME ("" when it has none).
  static std::string Header(const std::string& answer, const std::string& name) {
    const size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > answer.find("\r\n\r\n")) return "";
    const size_t from = at + 4 + name.size();
    return answer.substr(from, answer.find("\r\n", from) - from);
  }
  // The session a sign-in's answer sets ("" when none).
  static std::string SessionOf(const std::string& answer) {
    const std::string cookie = Header(answer, "Set-Cookie");
    const std::string prefix = "brenvik_session=";
    if (cookie.rfind(prefix, 0) != 0) return "";
    return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
  }
  void StartGuarded(std::chrono::seconds session_lifetime = std::chrono::hours(12)) {
    std::ofstream(dir_ / "token") << kToken << "\n";
    ServeOptions guarded;
    guarded.token_file = (dir_ / "token").string();
    guarded.session_lifetime = session_lifetime;
    Start(guarded);
  }
  static constexpr const char* kToken = "s3cret-token-of-the-floor";

  std::atomic<bool> stop_{false};
  std::thread server_;
  int status_ = -1;
  int port_ = 0;
};

TEST_F(ServedTest, TraversalOverTheWireIsRefused) {
  Start({});
  EXPECT_EQ(Status(Get("/static/dashboard.js")), 200);
  const std::string page = Get("/");
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'; script-src 'self';"),
            std::string::npos);
  EXPECT_NE(page.find("X-Content-Type-Options: nosniff"), std::string::npos);
  for (const std::string target :
       {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/%2E%2E%2Fsecret.txt",
        "/static/..%2fsecret.txt", "/static/.%2e/secret.txt", "/static/%252e%252e/secret.txt",
        "/static/..\\secret.txt", "/../secret.txt", "/static//etc/passwd"}) {
    const std::string answer = Get(target);
    const int status = Status(answer);
    EXPECT_TRUE(status == 404 || status == 400) << target << ": " << answer.substr(0, 200);
    EXPECT_EQ(answer.find("not for the web"), std::string::npos) << target;
    EXPECT_EQ(answer.find("root:"), std::string::npos) << target;
  }
  // Bounded: a body larger than a sign-in form is refused.
  const std::string big(64 * 1024, 'x');
  const std::string answer =
      Raw("POST /signin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
          "Content-Type: application/x-www-form-urlencoded\r\n"
          "Content-Length: " +
          std::to_string(big.size()) + "\r\n\r\n" + big);
  EXPECT_EQ(Status(answer), 413);
}

TEST_F(ServedTest, ElsewhereTheTokenIsRequired) {
  ServeOptions open;
  open.listen = "0.0.0.0";
  open.port = 0;
  EXPECT_EQ(Serve(open, source_.get(), &stop_), 2);  // refused before binding
  std::string error;
  EXPECT_FALSE(ReadToken((dir_ / "none").string(), &error));
  std::ofstream(dir_ / "short") << "abc\n";
  EXPECT_FALSE(ReadToken((dir_ / "short").string(), &error));
  EXPECT_NE(error.find("at least 16"), std::string::npos);

  const std::string token = "s3cret-token-of-the-floor";
  std::ofstream(dir_ / "token") << token << "\n";
  ServeOptions guarded;
  guarded.listen = "127.0.0.1";  // a token file guards loopback too
  guarded.token_file = (dir_ / "token").string();
  Start(guarded);
  struct Case {
    std::string target, headers;
    int status;
  } cases[] = {
      {"/api/v1/stations", "", 401},
      {"/api/v1/stations", "Authorization: Bearer wrong-token-of-the-floor\r\n", 401},
      {"/api/v1/stations", "Authorization: Bearer " + token + "\r\n", 200},
      // The token itself is no cookie.
      {"/api/v1/stations", "Cookie: brenvik_session=" + token + "\r\n", 401},
      {"/api/v1/stations", "Cookie: brenvik_token=" + token + "\r\n", 401},
      {"/", "", 401},
      {"/api/v1/events", "", 401},
      {"/static/dashboard.js", "", 200},
  };
  for (const Case& c : cases) {
    const std::string answer = Get(c.target, c.headers);
    EXPECT_EQ(Status(answer), c.status) << c.target << " " << c.headers;
    if (c.status == 401 && c.target.rfind("/api/", 0) == 0) {
      EXPECT_NE(answer.find("{\"message\":"), std::string::npos) << answer;
    }
  }

  struct Address {
    std::string text;
    bool loopback;
  } addresses[] = {{"127.0.0.1", true},    {"127.1.2.3", true}, {"::1", true},
                   {"localhost", true},    {"0.0.0.0", false},  {"192.168.1.5", false},
                   {"127.0.0.256", false}, {"127.0.0", false},  {"::", false}};
  for (const Address& a : addresses) EXPECT_EQ(IsLoopback(a.text), a.loopback) << a.text;
}

// Signing in gives a session of the server's own making, never the token: a made-up or changed
// session is refused, the bearer token keeps working, a wrong token sets no cookie.
TEST_F(ServedTest, SigningInGivesASessionNeverTheToken) {
  StartGuarded();
  const std::string token = kToken;
  for (const std::string& form :
       std::vector<std::string>{"token=wrong-token-of-the-floor", "token=" + token + "x",
                                "token=" + token.substr(1), "token=", "nothing=" + token}) {
    const std::string answer = SignIn(form);
    EXPECT_EQ(Status(answer), 401) << form;
    EXPECT_EQ(Header(answer, "Set-Cookie"), "") << form;
  }

  const std::string answer = SignIn("token=" + token);
  ASSERT_EQ(Status(answer), 303) << answer;
  const std::string cookie = Header(answer, "Set-Cookie");
  EXPECT_EQ(cookie.find(token), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200"), std::string::npos)
      << cookie;
  const std::string session = SessionOf(answer);
  ASSERT_EQ(session.size(), 64u) << cookie;
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos) << session;
  const std::string second = SessionOf(SignIn("token=" + token));
  EXPECT_EQ(second.size(), 64u);
  EXPECT_NE(second, session);  // each sign-in its own

  std::string changed = session;
  changed[63] = changed[63] == '0' ? '1' : '0';
  struct Case {
    std::string target, headers;
    int status;
  } cases[] = {
      {"/", "Cookie: brenvik_session=" + session + "\r\n", 200},
      {"/api/v1/stations", "Cookie: a=b; brenvik_session=" + second + "\r\n", 200},
      {"/api/v1/stations", "Cookie: brenvik_session=" + changed + "\r\n", 401},
      {"/api/v1/stations", "Cookie: brenvik_session=" + std::string(64, '0') + "\r\n", 401},
      {"/api/v1/stations", "Cookie: brenvik_session=" + session + "0\r\n", 401},
      {"/api/v1/stations", "Cookie: brenvik_session=" + session.substr(0, 63) + "\r\n", 401},
      {"/api/v1/stations", "Cookie: brenvik_session=\r\n", 401},
      {"/api/v1/stations", "Cookie: other=" + session + "\r\n", 401},
      {"/api/v1/stations", "Authorization: Bearer " + token + "\r\n", 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Status(Get(c.target, c.headers)), c.status) << c.target << " " << c.headers;
  }
}

TEST_F(ServedTest, AnEndedSessionIsRefused) {
  StartGuarded(std::chrono::seconds(0));  // every session ends as it is opened
  const std::string answer = SignIn(std::string("token=") + kToken);
  ASSERT_EQ(Status(answer), 303);
  const std::string session = SessionOf(answer);
  ASSERT_EQ(session.size(), 64u);
  EXPECT_EQ(Status(Get("/api/v1/stations", "Cookie: brenvik_session=" + session + "\r\n")), 401);
  EXPECT_EQ(
      Status(Get("/api/v1/stations", std::string("Authorization: Bearer ") + kToken + "\r\n")),
      200);
}

// Sessions end after their lifetime (on the steady clock), and a new one beyond the bound drops
// the oldest; no id but an open session's is valid.
TEST(SessionsTest, EndAfterTheirLifetimeAndTheOldestMakesRoom) {
  using std::chrono::hours;
  using std::chrono::seconds;
  Sessions::Clock::time_point now{};
  Sessions sessions(hours(12), 3, [&now] { return now; });
  const std::string a = sessions.Open().value_or("");
  now += hours(1);
  const std::string b = sessions.Open().value_or("");
  now += hours(1);
  const std::string c = sessions.Open().value_or("");
  ASSERT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  std::string changed = c;
  changed[0] = changed[0] == 'f' ? 'e' : 'f';

  struct Check {
    seconds at;  // since a was opened
    std::string id;
    bool valid;
  };
  const std::vector<Check> before_bound = {
      {hours(2), a, true},
      {hours(2), b, true},
      {hours(2), c, true},
      {hours(2), changed, false},
      {hours(2), "", false},
      {hours(2), a + b, false},
      {hours(2), a.substr(0, 32), false},
  };
  for (const Check& k : before_bound) {
    now = Sessions::Clock::time_point{} + k.at;
    EXPECT_EQ(sessions.Valid(k.id), k.valid) << k.at.count() << " " << k.id;
  }
  EXPECT_EQ(sessions.Count(), 3u);
  const std::string d = sessions.Open().value_or("");  // the fourth: a makes room
  EXPECT_EQ(sessions.Count(), 3u);
  const std::vector<Check> after = {
      {hours(2), a, false},
      {hours(2), d, true},
      {hours(13) - seconds(1), b, true},
      {hours(13), b, false},  // opened at 1 h, ended at 13 h
      {hours(13), c, true},
      {hours(14) - seconds(1), c, true},
      {hours(14) - seconds(1), d, true},
      {hours(14), c, false},
      {hours(14), d, false},
  };
  for (const Check& k : after) {
    now = Sessions::Clock::time_point{} + k.at;
    EXPECT_EQ(sessions.Valid(k.id), k.valid) << k.at.count() << " s " << k.id;
  }
  EXPECT_EQ(sessions.Count(), 0u);
}

TEST(SessionsTest, SameTextIsEqualityWhateverTheLengths) {
  struct Case {
    std::string given, secret;
    bool same;
  } cases[] = {
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"xbc", "abc", false},
      {"ab", "abc", false},
      {"abc", "ab", false},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameText(c.given, c.secret), c.same) << c.given;
}

TEST_F(ServedTest, TheLiveStreamSendsTheStateAndItsChanges) {
  Start({});
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), 0);
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string seen;
  auto read_until = [&](const std::string& text) {
    char buffer[4096];
    while (seen.find(text) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      seen.append(buffer, n);
    }
    return true;
  };
  ASSERT_TRUE(read_until("\"blocks_acknowledged\":7")) << seen;
  EXPECT_NE(seen.find("Content-Type: text/event-stream"), std::string::npos);
  // The station moves on: the stream says so.
  std::string error;
  auto j = journal::Journal::Open((dir_ / journal::kJournalFile).string(), &error);
  ASSERT_TRUE(j) << error;
  ASSERT_TRUE(j->UpdateLive(10, "download", 30, 41, &error)) << error;
  EXPECT_TRUE(read_until("\"blocks_acknowledged\":30")) << seen;
  ::close(fd);
}

}  // namespace
}  // namespace dashboard
