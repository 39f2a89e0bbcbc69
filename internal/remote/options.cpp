/*
 * Turns user settings into usable values and keeps the books on live connections. Gate limits how
 * many connections are open, in total and per source host, while Sessions remembers the live ones
 * so that unverified ones can be refused or closed later. Both hand out a function that undoes the
 * entry, and both keep their state in a shared pointer held by that function, so it still works
 * after the Gate or Sessions object is gone.
 */
#include "remote/options.h"

#include "base/addr.h"
#include "base/format.h"

#include <vector>

namespace vl::remote {

// Names must match exactly, case included. ClipShareName is the inverse, so a new name has to be
// added to both.
Result<ClipShare> ParseClipShare(std::string_view name) {
  if (name == "both") return ClipShare{true, true};
  if (name == "to-viewer") return ClipShare{true, false};
  if (name == "from-viewer") return ClipShare{false, true};
  if (name == "none") return ClipShare{};
  return Errorf("unknown clipboard sharing {} (want both, to-viewer, from-viewer or none)", Quote(name));
}

std::string_view ClipShareName(ClipShare s) {
  if (s.ToViewer && s.FromViewer) return "both";
  if (s.ToViewer) return "to-viewer";
  if (s.FromViewer) return "from-viewer";
  return "none";
}

// Out-of-range values are corrected, not reported: an FPS of 0 becomes the default, and a
// LossyQuality of 250 becomes 100.
Options withDefaults(Options o) {
  if (o.FPS < 1) o.FPS = DefaultFPS;
  if (o.FPS > MaxFPS) o.FPS = MaxFPS;
  // Zero and negative both mean unset, so none of these durations can be switched off by passing
  // zero.
  auto orDefault = [](Duration& d, Duration def) {
    if (d <= Duration::zero()) d = def;
  };
  orDefault(o.IdleAfter, DefaultIdleAfter);
  orDefault(o.AckTimeout, DefaultAckTimeout);
  orDefault(o.RefreshEvery, DefaultRefreshEvery);
  orDefault(o.GrabRetryFor, DefaultGrabRetryFor);
  orDefault(o.HeldInputIdle, DefaultHeldInputIdle);
  orDefault(o.RefineAfter, DefaultRefineAfter);
  if (o.LossyQuality == 0) o.LossyQuality = DefaultLossyQuality;
  if (o.LossyQuality > 100) o.LossyQuality = 100;
  if (o.UpdateBudget < 0) o.UpdateBudget = 0;
  if (o.Pipeline < 0) o.Pipeline = 0;
  return o;
}

Gate::Gate(int total, int perSource) : st_(std::make_shared<State>()) {
  st_->total = total;
  st_->perSource = perSource;
}

// Counts by host, so connections from different ports share one limit. With a total of 3 and 2 per
// source, a host's third connection is refused even though one place is free. On refusal the
// function is null and must not be called.
std::pair<std::function<void()>, bool> Gate::Enter(std::string_view address) {
  std::string src(HostOfAddress(address));
  {
    std::lock_guard lk(st_->mu);
    auto it = st_->by.find(src);
    int fromSrc = it == st_->by.end() ? 0 : it->second;
    if (st_->n >= st_->total || fromSrc >= st_->perSource) return {nullptr, false};
    ++st_->n;
    ++st_->by[src];
  }
  // The flag lives with the closure's shared state, so copies of the release
  // function still count the connection out only once.
  auto done = std::make_shared<bool>(false);
  return {[st = st_, src = std::move(src), done] {
            std::lock_guard lk(st->mu);
            if (*done) return;
            *done = true;
            --st->n;
            auto it = st->by.find(src);
            // Erasing a source at zero keeps the map from growing with every host ever seen.
            if (it != st->by.end() && --it->second < 1) st->by.erase(it);
          },
          true};
}

int Gate::Count() const {
  std::lock_guard lk(st_->mu);
  return st_->n;
}

int Gate::CountFrom(std::string_view address) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->by.find(HostOfAddress(address));
  return it == st_->by.end() ? 0 : it->second;
}

Sessions::Sessions(std::function<bool()> strict) : st_(std::make_shared<State>()) {
  st_->strict = std::move(strict);
}

std::pair<std::function<void()>, bool> Sessions::add(std::shared_ptr<Conn> conn, bool unverified) {
  // Taken before conn is moved from. Afterwards the pointer serves only as a map key and is never
  // dereferenced.
  const Conn* key = conn.get();
  uint64_t id;
  {
    std::lock_guard lk(st_->mu);
    // Asked under the same lock as the insertion, so DropUnverified cannot run between the check
    // and the entry.
    if (unverified && st_->strict && st_->strict()) return {nullptr, false};
    id = ++st_->nextID;
    st_->live[key] = Entry{std::move(conn), unverified, id};
  }
  return {[st = st_, key, id] {
            std::lock_guard lk(st->mu);
            auto it = st->live.find(key);
            // Adding the same connection again replaces its entry under a new id; the older
            // remover then finds a different id and leaves the newer entry alone.
            if (it != st->live.end() && it->second.id == id) st->live.erase(it);
          },
          true};
}

int Sessions::DropUnverified(uint64_t code, std::string_view reason) {
  // The copied pointers keep each connection alive once the lock is released. Entries stay
  // registered until their own remover runs, so Len may not drop at once.
  std::vector<std::shared_ptr<Conn>> drop;
  {
    std::lock_guard lk(st_->mu);
    for (const auto& [key, e] : st_->live) {
      if (e.unverified) drop.push_back(e.conn);
    }
  }
  // Closing outside the lock: a connection's close may end its session, which
  // removes itself from this registry.
  for (const auto& c : drop) c->CloseWithError(code, reason);
  return static_cast<int>(drop.size());
}

size_t Sessions::Len() const {
  std::lock_guard lk(st_->mu);
  return st_->live.size();
}

}  // namespace vl::remote
