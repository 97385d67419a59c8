/*
 * Implements the dashboard's in-memory sessions: ids come from kernel randomness, live in a deque
 * kept in order of opening, and every change happens under one mutex. Open, Valid and Count each
 * drop ended sessions first, so the deque they work on holds only live ones.
 */
#include "dashboard/sessions.h"

#include <sys/random.h>

#include <cerrno>

namespace dashboard {

// The loop runs over all of `given` whatever its bytes. A length mismatch starts diff at 1, and
// bytes past the secret's end are compared with 0, so "ab" against "abc" fails on length alone.
bool SameText(const std::string& given, const std::string& secret) {
  unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i) {
    const unsigned char s = i < secret.size() ? static_cast<unsigned char>(secret[i]) : 0;
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(given[i]) ^ s);
  }
  return diff == 0;
}

bool KernelRandom(unsigned char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so it is called
    // again for the rest until `size` bytes are filled.
    const ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

Sessions::Sessions(std::chrono::seconds lifetime, size_t most_open,
                   std::function<Clock::time_point()> now)
    : lifetime_(lifetime), most_open_(most_open > 0 ? most_open : 1), now_(std::move(now)) {
  // An empty clock function falls back to the real steady clock.
  if (!now_) now_ = [] { return Clock::now(); };
}

std::optional<std::string> Sessions::Open() {
  unsigned char bytes[32];
  if (!KernelRandom(bytes, sizeof bytes)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof bytes);
  for (const unsigned char b : bytes) {
    // Each byte gives two digits, the high half first: the byte 0x3c gives "3c", so 32 bytes give
    // 64 characters.
    id += kHex[b >> 4];
    id += kHex[b & 0xf];
  }
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  DropEnded(now);
  while (open_.size() >= most_open_) open_.pop_front();
  open_.push_back({id, now + lifetime_});
  return id;
}

bool Sessions::Valid(const std::string& id) {
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  DropEnded(now);
  bool found = false;
  // |= rather than an early return, so the time taken does not show which session matched.
  for (const Session& s : open_) found |= SameText(id, s.id);
  return found;
}

size_t Sessions::Count() {
  const Clock::time_point now = now_();
  std::lock_guard<std::mutex> lock(mutex_);
  DropEnded(now);
  return open_.size();
}

void Sessions::DropEnded(Clock::time_point now) {
  while (!open_.empty() && open_.front().ends <= now) open_.pop_front();
}

}  // namespace dashboard
