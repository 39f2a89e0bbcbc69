// The controller's commands: reading command lines and carrying each out.
#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "clipboard/clipboard.h"
#include "hostd/command.h"
#include "hostd/host.h"

namespace vl::hostd {
namespace {

// A fixed ASCII set, used instead of std::isspace, which depends on the locale and is undefined
// for a negative char.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Brings a fingerprint into the one form that is looked up, so "  AB:cd\n" becomes "ab:cd". Only A
// to Z are folded; other bytes pass unchanged. A blank input gives an empty string, which
// CheckCommand refuses.
std::string trimLower(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// CheckCommand and Handle both go through this, so the lifetime that was checked is the one used.
// Zero, whether sent or left out, means the default; a negative value passes through and fails the
// range check.
int64_t pairSeconds(const Command& c) { return c.Seconds == 0 ? DefaultPairSeconds : c.Seconds; }

// Looks only at the command, never at the host, and returns nothing when it may be carried out.
// The first failing check decides the refusal. Handle relies on it having run: its branches don't
// repeat the range and mode checks.
std::optional<Refusal> CheckCommand(const Command& c) {
  // Only a newer schema is refused; a lower one, or zero, goes on.
  if (c.Schema > ControlSchema) {
    return Refusal{"unsupported-schema",
                   fmt::format("this host speaks control schema {}, the controller asked for {}", ControlSchema,
                               c.Schema)};
  }
  if (c.Cmd.empty()) return Refusal{"bad-command", "a command has a \"cmd\""};
  if (c.Cmd == "fps") {
    if (c.Value < 1 || c.Value > MaxFPS) {
      return Refusal{"bad-argument", fmt::format("value must be from 1 to {}", MaxFPS)};
    }
  } else if (c.Cmd == "mode") {
    if (c.Mode != "open" && c.Mode != "strict") return Refusal{"bad-argument", "mode must be \"strict\" or \"open\""};
  } else if (c.Cmd == "pair") {
    const int64_t secs = pairSeconds(c);
    if (secs < 1 || secs > MaxPairSeconds) {
      return Refusal{"bad-argument", fmt::format("seconds must be from 1 to {}", MaxPairSeconds)};
    }
  } else if (c.Cmd == "untrust") {
    if (trimLower(c.Fingerprint).empty()) return Refusal{"bad-argument", "untrust needs a fingerprint"};
  } else if (c.Cmd == "clipboard") {
    if (c.Text.empty()) return Refusal{"bad-argument", "clipboard needs a text"};
    if (Error err = clipboard::Check(c.Text)) return Refusal{"bad-argument", err.message()};
  } else if (c.Cmd != "pair-cancel" && c.Cmd != "stop" && c.Cmd != "status" && c.Cmd != "untrust-all") {
    // The names accepted above must match the branches in Handle: one listed here without a branch
    // there would be carried out as nothing and get no answer.
    return Refusal{"unknown-command", fmt::format("no command called {}", Quote(c.Cmd))};
  }
  return std::nullopt;
}

// Gathers bytes up to the next newline, across as many reads as that takes. An error can come
// together with bytes: they are the unfinished last line. An overlong line is still consumed to
// its newline, so the next call starts on a fresh line.
lineReader::Line lineReader::readLine(size_t max) {
  Line l;
  bool over = false, sawNL = false;
  for (;;) {
    // The unread bytes lie between off_ and len_ and outlive the call, so several lines arriving
    // in one read are handed out without reading again.
    if (off_ == len_) {
      auto n = r_.Read(std::span<uint8_t>(buf_, sizeof buf_));
      if (!n) {
        l.err = n.error();
        break;
      }
      off_ = 0;
      len_ = *n;
    }
    const uint8_t* start = buf_ + off_;
    const void* nl = std::memchr(start, '\n', len_ - off_);
    size_t take = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - start) : len_ - off_;
    // One more byte than the limit may be a carriage return that is dropped below.
    if (!over && l.bytes.size() + take <= max + 1) {
      l.bytes.append(reinterpret_cast<const char*>(start), take);
    } else if (!over) {
      // From here on bytes are skipped rather than stored, which bounds the memory a line without
      // a newline can take.
      over = true;
      l.bytes.clear();
    }
    off_ += take;
    if (nl) {
      ++off_;
      sawNL = true;
      break;
    }
  }
  // With max 10, ten bytes and "\r\n" collect 11 and shrink to 10, which fits; eleven other bytes
  // and "\n" stay at 11 and count as too long below. Without a newline the carriage return is
  // kept.
  if (sawNL && !over && !l.bytes.empty() && l.bytes.back() == '\r') l.bytes.pop_back();
  if (!over && l.bytes.size() > max) over = true;
  if (over) {
    l.tooLong = true;
    l.bytes.clear();
  }
  return l;
}

// Holds the host weakly, so a read that blocks for long does not keep it alive. The strong
// reference is taken once a line is in and let go before the next read.
void ReadCommands(Reader& r, std::weak_ptr<Host> weak) {
  lineReader lr(r);
  for (;;) {
    lineReader::Line l = lr.readLine(MaxCommandLine);
    auto host = weak.lock();
    if (!host || host->Stopped()) return;
    if (l.tooLong) {
      host->refuseLongLine();
    } else if (std::any_of(l.bytes.begin(), l.bytes.end(), [](char c) { return !isBlank(c); })) {
      host->Handle(l.bytes);
    }
    // Looked at after the line was handled, so a last command without a newline is still carried
    // out before the host stops.
    if (l.err) {
      host->Stop("controller-closed");
      return;
    }
  }
}

void Host::fail(std::string_view id, std::string_view code, std::string message) {
  Event e;
  e.Event = "error";
  e.ID = std::string(id);
  e.ErrorCode = std::string(code);
  e.Message = std::move(message);
  emit(e);
}

// The fields are read one after another, so counters may move on between them; this is no single
// atomic snapshot.
Event Host::status() const {
  Event e;
  e.Event = "status";
  e.Listen = Addr();
  e.Display = cfg_.Backend.Name;
  e.Width = cfg_.Backend.W;
  e.Height = cfg_.Backend.H;
  e.Identity = identity_;
  {
    std::lock_guard lk(mu_);
    e.Addr = controller_;
  }
  e.FPS = fps_.load();
  e.Trusted = store_->Keys();
  e.RequireAuth = policy_->RequireAuth();
  e.TestMode = cfg_.Backend.TestMode;
  e.Source = cfg_.Backend.SourceKind;
  e.InputMode = cfg_.Backend.InputKind;
  e.Clipboard = std::string(remote::ClipShareName(clipShare_));
  e.Frames = frames_.load();
  e.Inputs = inputs_.load();
  e.Uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count();
  return e;
}

// Both callers hold handleMu_ while they ask and until their answer is emitted.
bool Host::takesCommandsLocked() const { return !closing_ && !stopAsked_.load(); }

void Host::refuseLongLine() {
  std::lock_guard stopLk(handleMu_);
  if (!takesCommandsLocked()) return;
  // Not parsed, so answered without an id.
  fail("", "line-too-long", fmt::format("a command line is at most {} bytes", MaxCommandLine));
}

void Host::Handle(std::string_view line) {
  std::lock_guard stopLk(handleMu_);
  // Once a stop is under way, commands are dropped without an answer.
  if (!takesCommandsLocked()) return;
  auto parsed = ParseCommand(line);
  if (!parsed) {
    // The line did not parse as a command, but its id may still be readable and lets the
    // controller match the error to its request.
    auto id = ParseCommandID(line);
    fail(id ? id->str() : "", "bad-json", fmt::format("not a command: {}", parsed.error().message()));
    return;
  }
  const Command& c = *parsed;
  const std::string& id = c.ID.str();
  if (auto r = CheckCommand(c)) {
    fail(id, r->Code, std::move(r->Message));
    return;
  }
  // Only "mode" passes a count, so "dropped" appears in its answer, even as 0, and is left out of
  // the others.
  auto answerStatus = [&](std::optional<int64_t> dropped = std::nullopt) {
    Event e = status();
    e.ID = id;
    e.Dropped = dropped;
    emit(e);
  };
  if (c.Cmd == "fps") {
    fps_.store(static_cast<int32_t>(c.Value));
    answerStatus();
  } else if (c.Cmd == "mode") {
    bool strict = c.Mode == "strict";
    // The policy changes first: dropping first would leave a gap in which a new unverified session
    // could begin and stay.
    policy_->SetRequireAuth(strict);
    int dropped = strict ? sessions_->DropUnverified(CloseUnverified, "the host now requires verification") : 0;
    log_->Printf("mode: {} (ended {} unverified session(s))", c.Mode, dropped);
    answerStatus(dropped);
  } else if (c.Cmd == "pair") {
    const int64_t secs = pairSeconds(c);
    std::string code = trust::NewPairingCode();
    Duration d = std::chrono::seconds(secs);
    // Pairing is open before the code is announced, so the code already works when the controller
    // shows it.
    openPairing(code, d);
    Event e;
    e.Event = "pairing";
    e.ID = id;
    e.Code = code;
    e.ExpiresIn = secs;
    emit(e);
  } else if (c.Cmd == "pair-cancel") {
    cancelPairing();
    Event e;
    e.Event = "pairing";
    e.ID = id;
    // An explicit zero, which is encoded, and no code: that tells this event from one that opens
    // pairing.
    e.ExpiresIn = 0;
    emit(e);
  } else if (c.Cmd == "stop") {
    Event e;
    e.Event = "ack";
    e.ID = id;
    // Emitted before Stop, so the ack comes ahead of anything stopping reports.
    emit(e);
    Stop("stop");
  } else if (c.Cmd == "status") {
    answerStatus();
  } else if (c.Cmd == "untrust") {
    std::string fp = trimLower(c.Fingerprint);
    // Asked first to tell an unknown fingerprint from a failed save; both end here without ending
    // a session.
    if (!store_->Get(fp)) {
      fail(id, "not-found", "no paired device has that fingerprint");
      return;
    }
    if (Error e = store_->Delete(fp)) {
      fail(id, "internal", fmt::format("could not save the paired devices: {}", e.message()));
      return;
    }
    kick(fp, CloseRevoked, "removed from the paired devices");
    answerStatus();
  } else if (c.Cmd == "clipboard") {
    // As if copied on the host: the desktop's clipboard takes the text, and the
    // viewer gets it when the host shares its clipboard that way.
    if (!clipboard_) {
      fail(id, "clipboard-off", "this host shares no clipboard (-clipboard none, or none could be opened)");
      return;
    }
    if (Error e = clipboard_->Set(c.Text)) {
      fail(id, "internal", fmt::format("the clipboard did not take the text: {}", e.message()));
      return;
    }
    Event e;
    e.Event = "ack";
    e.ID = id;
    emit(e);
  } else if (c.Cmd == "untrust-all") {
    trust::Store::Cleared cl = store_->Clear();
    // Sessions are ended even if the save failed, unlike "untrust", which returns before its kick.
    // The error is reported afterwards with the number removed.
    kick("", CloseRevoked, "removed from the paired devices");
    if (cl.err) {
      fail(id, "internal", fmt::format("removed {} device(s) but could not save: {}", cl.removed, cl.err.message()));
      return;
    }
    answerStatus();
  }
}

}  // namespace vl::hostd
