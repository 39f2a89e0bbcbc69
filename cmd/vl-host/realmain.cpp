#include "realmain.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "base/addr.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "base/scope.h"
#include "base/version.h"
#include "console.h"
#include "hostd/emitter.h"
#include "hostd/host.h"
#include "options.h"
#include "realbackend.h"
#include "synth/synth.h"

namespace vl::hostcli {
namespace {

// How long the host may take to stop once the controller is gone.
constexpr Duration goneStopWait = std::chrono::seconds(2);

int clampInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

// What the main task waits for: the host has stopped (no reason), or the
// controller stopped reading its events (the emitter's reason).
using wake = std::optional<std::string>;

class onceCleanup {
 public:
  void set(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    fn_ = std::move(fn);
  }
  void run() {
    std::lock_guard lk(mu_);
    if (!fn_) return;
    auto fn = std::move(fn_);
    fn_ = nullptr;
    fn();
  }

 private:
  std::mutex mu_;
  std::function<void()> fn_;
};

}  // namespace

int realMain(const Context& run, const std::vector<std::string>& args, std::shared_ptr<Reader> in,
             std::shared_ptr<Writer> out, std::shared_ptr<Writer> err, const Context& hurry,
             bool consoleInput) {
  options o;
  bool version = false;
  {
    std::ostringstream msgs;
    auto fs = newFlagSet(o, version, msgs);
    Error perr = fs->Parse(args);
    if (!msgs.str().empty()) (void)err->Write(AsBytes(msgs.str()));
    if (perr) return 2;
  }
  if (version) {
    (void)out->Write(AsBytes(fmt::format("vl-host {}\n", Version)));
    return 0;
  }

  // One queue wakes the main task for either ending; the controller-gone reason
  // is put in without waiting, so the emitter's tasks never block on it.
  auto wakeQ = std::make_shared<Chan<wake>>(2);

  std::shared_ptr<hostd::Emitter> em;
  std::shared_ptr<hostd::LineEmitter> lines;
  if (o.control == "none") {
    em = std::make_shared<humanEmitter>(err);
  } else {
    lines = hostd::NewLineEmitter(out, o.writeTimeout,
                                  [wakeQ](std::string_view reason) { wakeQ->TrySend(std::string(reason)); });
    em = lines;
  }
  // The state directory's clean-up, once there is one; run once, by the way out or
  // by a hurried end, whichever comes first.
  auto cleanup = std::make_shared<onceCleanup>();
  // What the backend holds on the desktop, let go of by a hurried end.
  auto release = std::make_shared<onceCleanup>();
  AtExit closing{[&] {
    cleanup->run();
    if (lines) lines->Close();
  }};
  // Whoever interrupts again does not want to wait for a stop that may hang on a
  // stuck session; the state directory still goes, and what the controller has not
  // read yet gets a short chance.
  std::stop_callback hurried(hurry.Token(), [lines, cleanup, release] {
    release->run();
    cleanup->run();
    if (lines) {
      auto drained = std::make_shared<Signal>();
      std::thread([lines, drained] {
        lines->Close();
        drained->Fire();
      }).detach();
      (void)drained->Wait(Context(), Clock::now() + HurryFlush);
    }
    std::_Exit(0);
  });
  auto startupError = [&](const std::string& msg) {
    hostd::Event e;
    e.Event = "error";
    e.ErrorCode = "startup";
    e.Message = msg;
    em->Emit(e);
    return 2;
  };

  if (o.control != "stdio" && o.control != "none") {
    return startupError(
        fmt::format("unknown -control {} (want \"stdio\" or \"none\")", Quote(o.control)));
  }
  auto modes = resolveModes(o);
  if (!modes) return startupError(modes.error().message());
  auto share = remote::ParseClipShare(o.clipboard);
  if (!share) return startupError("-clipboard: " + share.error().message());

  std::shared_ptr<Logger> log = NewHostLogger(err);

  hostd::Backend backend;
  if (modes->source == "pattern") {
    auto size = parseSize(o.size);
    if (!size) return startupError(size.error().message());
    auto scene = synth::ParseScene(o.scene);
    if (!scene) return startupError(scene.error().message());
    auto pb = hostd::PatternBackend(*scene, clampInt(size->width), clampInt(size->height), log);
    if (!pb) return startupError(pb.error().message());
    backend = std::move(pb->backend);
    log->Printf("screen: synthetic {} {}x{} (TEST MODE: input is logged, not injected)",
                synth::String(*scene), backend.W, backend.H);
  } else {
    auto real = openReal(o.display, o.layered);
    if (!real) return startupError(real.error().message());
    backend = std::move(*real);
    log->Printf("screen: {} {}x{}", backend.Name, backend.W, backend.H);
    if (*share != remote::ClipShare{}) {
      // A desktop without a clipboard to share is still worth sharing.
      auto clip = openClipboard();
      if (!clip) {
        const std::string msg = "the clipboard is not shared: " + clip.error().message();
        log->Print(msg);
        hostd::Event w;
        w.Event = "warning";
        w.Message = msg;
        em->Emit(w);
      } else {
        backend.Clipboard = *clip;
        backend.Close = [close = std::move(backend.Close), c = *clip] {
          c->Close();
          if (close) close();
        };
      }
    }
  }
  backend.TestMode = o.testMode;
  if (backend.Release) release->set(backend.Release);
  auto closeBackend = [&] {
    if (backend.Close) backend.Close();
  };

  auto dir = stateDir(o);
  if (!dir) {
    closeBackend();
    return startupError(dir.error().message());
  }
  cleanup->set(dir->cleanup);

  hostd::Config cfg;
  cfg.Listen = WithDefaultPort(o.listen);
  cfg.StateDir = dir->path;
  cfg.FPS = clampInt(o.fps);
  cfg.Boost = clampInt(o.boost);
  cfg.Idle = clampInt(o.idle);
  cfg.LossyQuality = o.lossyQuality < 0 ? -1 : clampInt(std::min<int64_t>(o.lossyQuality, 100));
  cfg.UpdateBudget = std::clamp<int64_t>(o.updateBudget, 0, int64_t{1} << 20) << 10;
  cfg.NoAuth = o.noAuth;
  cfg.AllowWinL = o.allowWinL;
  cfg.Clipboard = *share;
  cfg.Version = std::string(Version);
  cfg.Backend = backend;
  cfg.Log = log;
  auto made = hostd::Host::New(em, std::move(cfg));
  if (!made) {
    closeBackend();
    return startupError(made.error().message());
  }
  std::shared_ptr<hostd::Host> host = std::move(*made);
  if (o.noAuth) log->Printf("WARNING: open mode: anyone who can reach {} is let in", host->Addr());

  // The host runs under a context of its own that ends only after an interrupt
  // has been recorded as the reason, so the "stopped" event always names it.
  auto [hostCtx, endHost] = WithCancel(Context());
  std::stop_callback interrupted(run.Token(), [host, endHost = endHost] {
    host->Stop("interrupted");
    endHost();
  });
  host->Start(hostCtx);
  if (o.pair) host->Handle(R"({"cmd":"pair"})");
  if (o.control == "stdio") {
    // A double-clicked host would otherwise sit silent after its first JSON line.
    if (consoleInput) (void)err->Write(AsBytes(ConsoleControllerNote));
    // Blocked in a read of standard input for as long as it stays open, so it is
    // left to end on its own; it holds the host weakly and its input strongly.
    std::thread([in, weak = std::weak_ptr<hostd::Host>(host)] { hostd::ReadCommands(*in, weak); }).detach();
  }

  auto [watching, endWatching] = WithCancel(Context());
  std::jthread stopWatch([host, wakeQ, watching = watching] {
    if (host->Wait(std::nullopt, watching)) wakeQ->TrySend(std::nullopt);
  });
  auto stopWatching = [&, endWatching = endWatching] {
    endWatching();
    stopWatch.join();
  };

  auto first = wakeQ->Recv();
  // A stop that has already happened wins over a controller that went away with it.
  if (!first || !first->has_value() || host->Stopped()) {
    stopWatching();
    // A desktop that went away ends the host as a desktop that cannot be opened
    // ends the start-up.
    return host->Failure() ? 2 : 0;
  }
  (void)err->Write(AsBytes(fmt::format(
      "vl-host: the controller stopped reading its events ({}); stopping\n", **first)));
  host->Stop("controller-gone");
  host->Wait(Clock::now() + goneStopWait);
  stopWatching();
  if (!host->Stopped()) {
    // Not waited for any longer: it finishes, or not, while the process exits.
    std::thread([host] { host->Wait(); }).detach();
  }
  return 3;
}

}  // namespace vl::hostcli
