// The sign-in sessions behind the dashboard's cookie: each an opaque id of 256 random bits from
// the kernel, kept in this process's memory with the moment it ends. The id is not derived from
// the token, so a cookie that leaks gives neither the token nor a session that outlives its end
// or a restart of the server. At most a bounded number are open; a new one drops the oldest.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace dashboard {

// Whether two texts are equal, compared in a time that tells nothing of where they differ (it
// depends only on the length of `given`).
bool SameText(const std::string& given, const std::string& secret);

// Fills `out` with `size` random bytes from the kernel (getrandom); false when it gives none.
bool KernelRandom(unsigned char* out, size_t size);

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMostOpen = 256;

  // Each session lives `lifetime` from its sign-in (ServeOptions::session_lifetime); `now`
  // stands in for the steady clock (tests).
  explicit Sessions(std::chrono::seconds lifetime, size_t most_open = kMostOpen,
                    std::function<Clock::time_point()> now = {});

  // A new session's id, 64 hexadecimal digits; nothing when the kernel gives no random bytes.
  std::optional<std::string> Open();
  // Whether `id` names a session opened here that has not ended. Every open session is compared
  // in full, whatever `id` is.
  bool Valid(const std::string& id);
  // The sessions open now.
  size_t Count();

 private:
  struct Session {
    std::string id;
    Clock::time_point ends;
  };
  // Drops the sessions that have ended (the oldest first: all live equally long).
  void DropEnded(Clock::time_point now);

  std::chrono::seconds lifetime_;
  size_t most_open_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::deque<Session> open_;  // oldest first
};

}  // namespace dashboard
