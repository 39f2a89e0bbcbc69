#include "probe/probe.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "base/format.h"
#include "base/scope.h"
#include "base/sys.h"
#include "remote/ending.h"
#include "synth/synth.h"
#include "trust/trust.h"

namespace vl::probe {

using namespace std::chrono_literals;

namespace {

constexpr uint64_t kOpsPerRun = 8;

// What the session's tasks report to the run, guarded by mu; cv wakes the run for
// every picture, receipt and the session's end.
struct state {
  std::mutex mu;
  std::condition_variable cv;
  int64_t frames = 0;
  int64_t tiles = 0;
  int width = 0;
  int height = 0;
  int64_t firstFrameMS = 0;
  std::string digestFirst, digestLast;
  std::set<uint64_t> expected;          // op ids queued (or about to be)
  std::map<uint64_t, uint8_t> receipts;  // op id: last status, expected ids only
  int64_t receiptFailures = 0;
  Error markersErr;
  size_t lossy = 0;  // tiles of the last picture that are not exact yet
  bool ended = false;
  Error sessionErr;
};

struct snap {
  int64_t frames, tiles, receipts, failures;
  int width, height;
  int64_t firstFrameMS;
  Error markersErr;
  std::string first, last;
};

snap snapshot(state& s) {
  std::lock_guard lk(s.mu);
  return snap{s.frames,  s.tiles,  static_cast<int64_t>(s.receipts.size()),
              s.receiptFailures, s.width, s.height, s.firstFrameMS, s.markersErr,
              s.digestFirst, s.digestLast};
}

// err with what it means for the person first and the transport's own words after
// it: "wrong pairing code (quic: closed by peer: code 2 "refused")".
Error explained(const remote::Ending& e, const Error& err) {
  if (e.detail.empty() || e.sentence.find(e.detail) != std::string::npos) return Error::Wrapped(e.sentence, err);
  return Error::Wrapped(fmt::format("{} ({})", e.sentence, e.detail), err);
}

int64_t msSince(TimePoint start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

std::string pictureDigest(const tile::Frame& f) {
  uint8_t d[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, f.Pix.data(), f.Pix.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 32; i++) {
    out[2 * i] = hex[d[i] >> 4];
    out[2 * i + 1] = hex[d[i] & 15];
  }
  return out;
}

std::pair<int64_t, Error> sendInputs(remote::Client& c, int width, int height,
                                     std::string_view text, uint64_t firstOpID,
                                     const std::function<void(uint64_t, bool)>& note) {
  // Text and the horizontal wheel, unless the host told otherwise.
  proto::Caps caps = proto::CapText | proto::CapWheelH;
  if (std::optional<remote::HostInfo> h = c.Host(); h && c.Version() > 0) caps = h->Caps;
  const int32_t cx = width / 2, cy = height / 2;
  struct step {
    uint8_t kind;
    int32_t x, y, arg;
  };
  std::vector<step> steps = {
      {proto::KindMove, cx, cy, 0},    {proto::KindButtonDown, cx, cy, 0},
      {proto::KindButtonUp, cx, cy, 0}, {proto::KindWheel, cx, cy, 120},
      {proto::KindKeyDown, 0, 0, 65},  {proto::KindKeyUp, 0, 0, 65},
  };
  if (caps.Has(proto::CapWheelH)) steps.push_back({proto::KindWheelH, cx, cy, 120});
  uint64_t op = firstOpID;
  int64_t n = 0;
  for (const step& s : steps) {
    note(op, true);
    if (Error err = c.SendInput(op, s.kind, s.x, s.y, s.arg)) {
      note(op, false);
      return {n, err};
    }
    op++;
    n++;
  }
  if (caps.Has(proto::CapText)) {
    note(op, true);
    if (Error err = c.SendText(op, text)) {
      note(op, false);
      return {n, err};
    }
    n++;
  }
  return {n, Error()};
}

std::pair<Result, Error> Run(const Context& ctx, Config cfg) {
  // Defaults.
  if (cfg.Frames <= 0) cfg.Frames = 3;
  if (cfg.Timeout <= Duration::zero()) cfg.Timeout = 30s;
  if (cfg.DialTimeout <= Duration::zero()) cfg.DialTimeout = 15s;
  if (cfg.Text.empty()) cfg.Text = kDefaultText;
  const TimePoint start = Clock::now();
  Result res;
  res.Addr = cfg.Addr;
  auto fail = [&](Error err) {
    res.Error = err.message();
    res.DurationMS = msSince(start);
    return std::pair<Result, Error>{res, err};
  };

  if (cfg.Addr.empty() || cfg.Fingerprint.empty()) {
    return fail(Error("probe: an address and the host's fingerprint are both required"));
  }

  // The identity's directory; one made here goes again on every way out.
  std::string dir = cfg.StateDir;
  std::function<void()> removeDir = [] {};
  if (dir.empty()) {
    vl::Result<std::string> tmp = sys::MakeTempDir("vl-probe-");
    if (!tmp) return fail(tmp.error());
    dir = *tmp;
    removeDir = [dir] { (void)sys::RemoveAll(dir); };
  }
  AtExit cleanDir{[&] { removeDir(); }};

  vl::Result<trust::Certificate> id = trust::Identity(dir);
  if (!id) return fail(Wrap(id.error(), "probe: identity"));

  // Connect.
  remote::DialOptions opts;
  opts.Certificate = *id;
  opts.Password = cfg.Code;
  opts.ForceV0 = cfg.ForceV0;
  if (cfg.ForceV1) opts.MaxVersion = 1;
  opts.WantCursor = cfg.WantCursor;
  opts.Fingerprint = cfg.Fingerprint;
  std::shared_ptr<remote::Client> client;
  {
    auto [dctx, dcancel] = WithTimeout(ctx, cfg.DialTimeout);
    vl::Result<std::shared_ptr<remote::Client>> c = remote::DialWith(dctx, cfg.Addr, nullptr, opts);
    dcancel();
    if (!c) {
      remote::EndFacts f;
      f.err = c.error();
      f.offeredCode = !cfg.Code.empty();
      Error why = explained(remote::Describe(f), c.error());
      return fail(Error::Wrapped(fmt::format("probe: connect to {}: {}", cfg.Addr, why.message()), c.error()));
    }
    client = *c;
  }

  res.Connected = true;
  res.Protocol = client->Version();
  if (cfg.ForceV0) client->Assume(proto::CapText | proto::CapWheelH);

  // The session task.
  Context sctx, endedCtx;
  Canceler scancel, markEnded;
  std::tie(sctx, scancel) = WithCancel(ctx);
  std::tie(endedCtx, markEnded) = WithCancel(sctx);
  state st;
  remote::Client* cl = client.get();
  auto onPicture = [&st, &cfg, start, cl](const tile::Frame& f, const std::vector<tile::Rect>& rects) {
    std::string digest = pictureDigest(f);
    const size_t lossy = cl->LossyTiles();
    {
      std::lock_guard lk(st.mu);
      st.frames++;
      st.tiles += static_cast<int64_t>(rects.size());
      if (st.frames == 1) {
        st.width = f.W;
        st.height = f.H;
        st.firstFrameMS = msSince(start);
        st.digestFirst = digest;
      }
      st.digestLast = std::move(digest);
      st.lossy = lossy;
      // Lossy pixels come close to the markers' colours, not onto them.
      if (cfg.CheckMarkers && !st.markersErr) st.markersErr = synth::VerifyMarkers(f, lossy ? 48 : 0);
    }
    if (cfg.OnPicture) cfg.OnPicture(f);
    st.cv.notify_all();
  };
  auto onReceipt = [&st](uint64_t op, uint8_t status) {
    {
      std::lock_guard lk(st.mu);
      // Only what this run asked for: other ids cannot pass the check or grow memory.
      if (!st.expected.count(op)) return;
      st.receipts[op] = status;
      if (status != proto::StatusApplied) st.receiptFailures++;
    }
    st.cv.notify_all();
  };
  std::thread session([&, client] {
    Error err = client->Run(sctx, onPicture, onReceipt);
    {
      std::lock_guard lk(st.mu);
      st.ended = true;
      st.sessionErr = err;
    }
    st.cv.notify_all();
    markEnded();
  });
  // Also on every early way out: end the session, close the client (which
  // returns once its tasks are done, so no callback touches the state after it),
  // collect the task.
  bool sessionClosed = false;
  auto endSession = [&] {
    if (sessionClosed) return;
    sessionClosed = true;
    scancel();
    client->Close();
    session.join();
  };
  AtExit closeSession{endSession};
  auto sessionEnd = [&]() -> Error {
    remote::EndFacts f;
    f.cause = client->Cause();
    f.err = st.sessionErr;
    f.connected = true;
    f.version = client->Version();
    f.offeredCode = !cfg.Code.empty();
    remote::Ending e = remote::Describe(f);
    if (e.lockedFor) res.LockedForS = e.lockedFor->count();
    return explained(e, st.sessionErr ? st.sessionErr : Error("the host closed the connection"));
  };

  // The session's deadline counts from the connection on.
  const TimePoint until = Clock::now() + cfg.Timeout;

  // Inputs, once the first picture tells where the centre is.
  int64_t inputsSent = 0;
  Error sendErr;
  if (cfg.SendInput) {
    {
      std::unique_lock lk(st.mu);
      st.cv.wait_until(lk, until, [&] { return st.frames > 0 || st.ended; });
      if (st.frames == 0) {
        if (st.ended) {
          Error cause = sessionEnd();
          lk.unlock();
          endSession();
          return fail(Error::Wrapped(
              "probe: the session ended before the first picture: " + cause.message(), cause));
        }
        lk.unlock();
        endSession();
        return fail(Error("probe: no picture arrived before the deadline"));
      }
    }
    // The welcome and the first picture travel on different streams; a picture that
    // wins must not make a healthy host look as if it lacked text or the wheel.
    if (client->Version() > 0) client->WaitHost(endedCtx, until);
    snap s = snapshot(st);
    const uint64_t first = cfg.StateDir.empty() ? 1 : remote::RandomOpBase(kOpsPerRun);
    auto [n, err] = sendInputs(*client, s.width, s.height, cfg.Text, first,
                               [&st](uint64_t op, bool queued) {
                                 std::lock_guard lk(st.mu);
                                 if (queued) {
                                   st.expected.insert(op);
                                 } else {
                                   st.expected.erase(op);
                                   st.receipts.erase(op);
                                 }
                               });
    inputsSent = n;
    sendErr = err;
  }
  res.InputsSent = inputsSent;

  // Wait for the pictures and the receipts.
  bool timedOut = false, ended = false;
  Error endErr;
  {
    std::unique_lock lk(st.mu);
    for (;;) {
      if (st.frames >= cfg.Frames && static_cast<int64_t>(st.receipts.size()) >= inputsSent) break;
      if (st.ended) {
        ended = true;
        endErr = sessionEnd();
        break;
      }
      if (Clock::now() >= until) {
        timedOut = true;
        break;
      }
      st.cv.wait_until(lk, until);
    }
  }

  // A picture in motion ends exact once its lossy tiles are refined.
  if (cfg.WaitExact && res.Protocol >= 2 && !timedOut && !ended) {
    const TimePoint from = Clock::now();
    std::unique_lock lk(st.mu);
    st.cv.wait_until(lk, until, [&] { return st.lossy == 0 || st.ended; });
    res.Exact = st.lossy == 0;
    res.ExactAfterMS =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
  }

  snap s = snapshot(st);
  res.Frames = s.frames;
  res.Tiles = s.tiles;
  res.Width = s.width;
  res.Height = s.height;
  res.FirstFrameMS = s.firstFrameMS;
  res.Receipts = s.receipts;
  res.ReceiptFailures = s.failures;
  res.DigestFirst = s.first;
  res.DigestLast = s.last;
  if (std::optional<remote::HostInfo> h = client->Host()) {
    res.HostName = h->Name;
    res.HostCaps = h->Caps.Names();
  }
  if (cfg.CheckMarkers) res.MarkersOK = !s.markersErr && s.frames > 0;

  endSession();

  // The verdict.
  Error verdict;
  if (sendErr) {
    verdict = Error::Wrapped("probe: send input: " + sendErr.message(), sendErr);
  } else if (timedOut) {
    verdict = Errorf("probe: timeout after {}: {} of {} pictures, {} of {} receipts, {} failed{}",
                     FormatDuration(cfg.Timeout), s.frames, cfg.Frames, s.receipts, inputsSent,
                     s.failures,
                     s.frames == 1 ? " (a host showing a still screen sends one picture and no more)"
                                   : "");
  } else if (ended) {
    verdict = Error::Wrapped(
        fmt::format("probe: the session ended after {} of {} pictures and {} of {} receipts: {}",
                    s.frames, cfg.Frames, s.receipts, inputsSent, endErr.message()),
        endErr);
  } else if (s.markersErr) {
    verdict = Error::Wrapped("probe: " + s.markersErr.message(), s.markersErr);
  } else if (s.failures > 0) {
    verdict = Errorf("probe: {} input receipts reported failure", s.failures);
  } else if (cfg.Frames >= 2 && s.first == s.last) {
    verdict = Error("probe: the first and the last picture are identical; the source did not animate");
  }
  if (verdict) return fail(verdict);
  res.DurationMS = msSince(start);
  return {res, Error()};
}

}  // namespace vl::probe
