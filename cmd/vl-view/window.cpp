// The SDL glue: one window, its event loop, and one connection at a time on a task
// of its own. The connection's tasks only copy pictures and post notes; uploading,
// drawing and every SDL call happen on the window's task.
#include <SDL.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <tuple>

#include "base/addr.h"
#include "base/format.h"
#include "base/sys.h"
#include "input/input.h"
#include "base/context.h"
#include "display.h"
#include "glyphs.h"
#include "fsutil/platform.h"
#include "notes.h"
#include "realmain.h"
#include "remote/client.h"
#include "remote/ending.h"
#include "trust/trust.h"
#include "viewlib.h"

namespace vl::viewcli {

using namespace std::chrono_literals;

namespace {

constexpr Duration dialTimeout = 15s;
// How dark a picture that no longer follows the host goes (of 255), and the room
// the text over it keeps from the window's sides.
constexpr Uint8 dimAlpha = 150;
constexpr int bannerMargin = 16;
constexpr Uint32 redialDelayMS = 3000;
// The op ids one run may use: more inputs than a person sends in years.
constexpr uint64_t opRoom = uint64_t{1} << 40;

// The window's own event type (registered once): code 0 wakes it for notes and
// pictures, code 1 is a timed redial whose data1 is the number of the session
// whose end armed it.
std::atomic<Uint32> wakeEvent{0};
constexpr Sint32 wakeNotes = 0;
constexpr Sint32 wakeRedial = 1;

// A wall-clock time of this machine, for the person: "14:03:21".
std::string clockTime(std::chrono::system_clock::time_point t) {
  const sys::LocalTime l = sys::Local(t);
  return fmt::format("{:02}:{:02}:{:02}", l.hour, l.minute, l.second);
}

class viewer {
 public:
  viewer(const options& o, std::ostream& out, std::ostream& err) : o_(o), out_(out), err_(err) {}
  ~viewer() { teardown(); }

  int run();

 private:
  Error setup();
  void teardown();
  void dial();
  void endSession();
  void session(Context ctx, uint64_t id, std::string pin, std::shared_ptr<std::atomic<bool>> stale);
  void acceptIdentity();
  void post(note n);
  void handle(const SDL_Event& e);
  void takeNotes();
  void draw();
  void setTitle();
  // A session whose pictures arrive: input goes to the host.
  bool live() const { return ses_.live() && ses_.st().phase == status::Phase::Connected; }
  uint64_t send(uint8_t kind, int32_t x, int32_t y, int32_t arg);
  void sendText(const std::string& text);
  // What a key or text input was, by op id, for the message when the host does not
  // apply it; the latest few hundred.
  void remember(uint64_t op, std::string what);
  std::string recall(uint64_t op) const;
  void releaseHeld();
  [[noreturn]] void displayLost();
  void offerClipboard();
  proto::Caps caps();
  std::optional<point> pointer(int wx, int wy);

  const options& o_;
  std::ostream& out_;
  std::ostream& err_;
  SDL_Window* win_ = nullptr;
  SDL_Renderer* ren_ = nullptr;
  SDL_Texture* tex_ = nullptr;
  int texW_ = 0, texH_ = 0;  // the texture's size
  int picW_ = 0, picH_ = 0;  // the picture's, in its top-left corner
  textureSize texSize_;

  trust::Certificate id_;
  std::shared_ptr<trust::KnownHosts> hosts_;
  // The last dial's host identity that this viewer refused, while its end is shown,
  // and the fingerprint the person accepted in the window (the pin of later dials
  // when -fingerprint gives none).
  std::optional<refusedIdentity> refusedID_;
  bool confirming_ = false;  // the title asks whether to accept it
  std::string accepted_;
  std::atomic<uint64_t> nextOp_{1};

  sessions ses_;
  status& st_ = ses_.st();
  pictureBuffer buf_;
  heldInput held_;  // guarded by mu_ (the window's task writes it, displayLost reads it)
  wheelUnits wheelV_, wheelH_;
  textGate gate_;
  keysDown keys_;
  std::string textWhat_;  // what the next text input comes from (a key), if known
  std::deque<std::pair<uint64_t, std::string>> what_;
  point last_;  // where the pointer was last sent; written under mu_
  bool everConnected_ = false;
  int sizedFor_[2] = {0, 0};
  bool dirty_ = true;
  // The text over the picture while no live session shows one (banner), as a
  // texture made for that text at that scale.
  SDL_Texture* bannerTex_ = nullptr;
  std::string bannerFor_;
  int bannerScale_ = 0, bannerW_ = 0, bannerH_ = 0;
  std::string bannerText() const;
  void drawBanner(int rw, int rh);
  void fitWindow(int w, int h);
  void toggleFullScreen();

  // The connection: the task that dials and runs it, and the client once dialled
  // (guarded by mu_, which also guards notes_).
  std::mutex mu_;
  std::deque<note> notes_;
  std::shared_ptr<remote::Client> client_;
  std::thread task_;
  Canceler cancel_;
  std::shared_ptr<std::atomic<bool>> stale_;
  std::atomic<bool> wakePosted_{false};
  // The host's latest clipboard text not yet put on this machine's clipboard
  // (guarded by mu_): one at most, however fast they come.
  std::optional<std::string> clipIn_;

  // The session's pictures: received (on the picture task) and shown, for the line
  // that sums a session up when it ends.
  std::atomic<int64_t> received_{0};
  int64_t shown_ = 0;
  TimePoint since_{};
  void summary();
};

void viewer::summary() {
  if (since_ == TimePoint{}) return;
  const double secs = std::chrono::duration<double>(Clock::now() - since_).count();
  const int64_t got = received_.exchange(0);
  err_ << fmt::format("vl-view: {} pictures received, {} shown in {:.1f} s ({:.1f} shown a second)\n", got,
                      shown_, secs, secs > 0 ? shown_ / secs : 0.0)
       << std::flush;
  shown_ = 0;
  since_ = TimePoint{};
}

Error viewer::setup() {
  // The display first: without one the viewer neither makes its identity nor dials
  // (a dial would keep a host's fingerprint that no person ever saw).
  // The picture's pixels one to one with the screen's, not blown up by Windows'
  // display scaling (other systems ignore the hint).
  SDL_SetHint(SDL_HINT_WINDOWS_DPI_AWARENESS, "permonitorv2");
#if !defined(_WIN32) && !defined(__APPLE__)
  // Nothing names a display: SDL's probing would only add the window system
  // libraries' own complaints to the one line that says so.
  auto unset = [](const char* name) {
    const char* v = SDL_getenv(name);
    return !v || !*v;
  };
  if (unset("SDL_VIDEODRIVER") && unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("XDG_RUNTIME_DIR")) {
    return Error("vl-view: no display to open the window on (is DISPLAY set?)");
  }
#endif
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return Errorf("vl-view: no display to open the window on: {}", SDL_GetError());
  // SDL falls back to drawing into memory when no window system answers; a window
  // nobody can see is no viewer, unless someone asked for that driver by name.
  if (!showsWindows(SDL_GetCurrentVideoDriver(), SDL_getenv("SDL_VIDEODRIVER"))) {
    return Error("vl-view: no display to open the window on (is DISPLAY set?)");
  }
  // fsutil takes paths as UTF-8 on every system, as %LOCALAPPDATA% comes.
  if (Error e = fsutil::MkdirAll(o_.stateDir, 0700)) return Wrap(e, "vl-view: state directory");
  Result<trust::Certificate> id = trust::Identity(o_.stateDir);
  if (!id) return Wrap(id.error(), "vl-view: identity");
  id_ = *id;
  // Also with -fingerprint: a host that presents it is kept as the address's host.
  Result<std::shared_ptr<trust::KnownHosts>> hosts = trust::KnownHosts::Open(fsutil::Join(o_.stateDir, "known_hosts.json"));
  if (!hosts) return Wrap(hosts.error(), "vl-view: known hosts");
  hosts_ = *hosts;
  if (!hosts_->Quarantined().empty()) {
    err_ << "vl-view: the known hosts were damaged and moved to " << hosts_->Quarantined()
         << "; a host this viewer meets for the first time is not trusted until you accept it\n"
         << std::flush;
  }
  nextOp_ = remote::RandomOpBase(opRoom);

  wakeEvent = SDL_RegisterEvents(1);
  // A renderer that needs another kind of window (OpenGL, say) destroys this one
  // and makes a new one. So the window stays hidden and nameless until the renderer
  // has settled it: whoever looks for the viewer's window (a test, a person's
  // script) only ever finds the one that lasts.
  win_ = SDL_CreateWindow("", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 960, 540,
                          SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN);
  if (!win_) return Errorf("vl-view: window: {}", SDL_GetError());
  ren_ = SDL_CreateRenderer(win_, -1, 0);
  if (!ren_) return Errorf("vl-view: renderer: {}", SDL_GetError());
  SDL_SetWindowTitle(win_, "vl-view");
  SDL_ShowWindow(win_);
  watchWindow(win_);
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
  st_.addr = o_.addr;
  return Error();
}

void viewer::teardown() {
  endSession();
  // A window another client destroyed is no longer SDL's to take down: SDL_Quit
  // puts back Xlib's own error handler, which ends the process over the errors
  // about the window still on their way.
  if (windowGone()) return;
  if (bannerTex_) SDL_DestroyTexture(bannerTex_);
  bannerTex_ = nullptr;
  if (tex_) SDL_DestroyTexture(tex_);
  if (ren_) SDL_DestroyRenderer(ren_);
  if (win_) SDL_DestroyWindow(win_);
  tex_ = nullptr;
  ren_ = nullptr;
  win_ = nullptr;
  SDL_Quit();
}

void viewer::post(note n) {
  {
    std::lock_guard lk(mu_);
    notes_.push_back(std::move(n));
  }
  SDL_Event e{};
  e.type = wakeEvent;
  e.user.code = wakeNotes;
  SDL_PushEvent(&e);
}

// The connection's task: dial, then receive until the session ends. Every way out
// posts an Ended note, unless the window gave the session up already (stale). Its
// notes carry id, the session's number.
void viewer::session(Context ctx, uint64_t id, std::string pin, std::shared_ptr<std::atomic<bool>> stale) {
  remote::DialOptions d;
  d.Certificate = id_;
  d.Password = o_.code;
  d.ForceV0 = o_.v0;
  if (o_.v1) d.MaxVersion = 1;
  d.WantCursor = o_.cursor;
  d.Fingerprint = pin;
  struct seenFP {
    std::mutex mu;
    std::string fp;
  };
  auto seen = std::make_shared<seenFP>();
  d.OnHostFingerprint = [seen](std::string_view fp) {
    std::lock_guard lk(seen->mu);
    seen->fp = fp;
  };
  auto offered = [seen] {
    std::lock_guard lk(seen->mu);
    return seen->fp;
  };
  // The command line checked the pin's form already.
  const std::string want = pin.empty() ? std::string() : remote::NormalizeFingerprint(pin).first;
  const trust::KnownHosts::Sight before = hosts_->Look(o_.addr, want);
  d.WantClipboard = true;
  Result<std::shared_ptr<remote::Client>> c = [&] {
    auto [dctx, dcancel] = WithTimeout(ctx, dialTimeout);
    auto r = remote::DialWith(dctx, o_.addr, hosts_, d);
    dcancel();
    return r;
  }();
  remote::EndFacts end;
  end.offeredCode = !o_.code.empty();
  auto ended = [&] {
    remote::Ending e = remote::Describe(end);
    note n{note::What::Ended, id, 0, 0, e.sentence, e.detail};
    if (e.lockedFor) n.lockedFor = *e.lockedFor;
    n.redial = e.redial;
    n.replaced = e.replaced;
    post(std::move(n));
  };
  if (!c) {
    end.err = c.error();
    if ((Is(c.error(), remote::ErrHostChanged) || Is(c.error(), remote::ErrHostUnconfirmed)) && !offered().empty()) {
      refusedIdentity r;
      r.addr = o_.addr;
      r.offered = offered();
      const trust::KnownHosts::Sight now = hosts_->Look(o_.addr, r.offered);
      if (!want.empty()) {
        r.why = refusedIdentity::Why::NotThePin;
        r.kept = want;
        r.offeredKnown = now.standing == trust::KnownHosts::Standing::Known;
      } else if (Is(c.error(), remote::ErrHostUnconfirmed)) {
        r.why = refusedIdentity::Why::Unconfirmed;
        r.movedTo = hosts_->Quarantined();
      } else {
        r.why = refusedIdentity::Why::Changed;
        r.kept = now.stored;
      }
      note n{note::What::Ended, id, 0, 0, r.sentence(), remote::Describe(end).detail};
      n.identity = std::move(r);
      post(std::move(n));
      return;
    }
    ended();
    return;
  }
  std::shared_ptr<remote::Client> client = *c;
  {
    std::lock_guard lk(mu_);
    if (stale->load()) {
      client->Close();
      return;
    }
    client_ = client;
  }
  if (o_.v0) client->Assume(proto::CapText | proto::CapWheelH);
  // What the known hosts learnt from this dial.
  std::string kept;
  using S = trust::KnownHosts::Standing;
  if (!want.empty() && before.standing != S::Known) {
    kept = fmt::format("{} is now known by the fingerprint {}{}, kept in {}", o_.addr, want,
                       before.standing == S::Changed ? fmt::format(" (it was {})", before.stored) : "",
                       hosts_->Path());
  } else if (want.empty() && before.standing != S::Changed) {  // (an address with no entry)
    kept = fmt::format("first connection to {}: its fingerprint {} is kept in {}", o_.addr, offered(),
                       hosts_->Path());
  }
  post({note::What::Dialled, id, 0, 0, kept});
  // SDL's clipboard belongs to the window's task: the text waits there.
  client->OnClipboard([this, id](Result<std::string> text) {
    if (!text) {
      post({note::What::ClipboardRefused, id, 0, 0, text.error().message()});
      return;
    }
    bool first = false;
    {
      std::lock_guard lk(mu_);
      first = !clipIn_.has_value();
      clipIn_ = std::move(*text);
    }
    if (first) post({note::What::Clipboard, id, 0, 0, ""});
  });
  // The window hears of the first picture and of every change of size (a host
  // whose screen changes size mid-session).
  int seenW = 0, seenH = 0;
  Error err = client->Run(
      ctx,
      [this, id, &seenW, &seenH](const tile::Frame& f, const std::vector<tile::Rect>& rects) {
        received_.fetch_add(1, std::memory_order_relaxed);
        if (f.W != seenW || f.H != seenH) {
          seenW = f.W;
          seenH = f.H;
          post({note::What::Picture, id, f.W, f.H, ""});
        }
        if (buf_.put(f, rects) && !wakePosted_.exchange(true)) {
          SDL_Event e{};
          e.type = wakeEvent;
          e.user.code = wakeNotes;
          SDL_PushEvent(&e);
        }
      },
      [this, id](uint64_t op, uint8_t status) {
        if (status == proto::StatusApplied) return;
        note n{note::What::Refused, id};
        n.op = op;
        n.status = status;
        post(std::move(n));
      });
  if (!stale->load()) {
    end.cause = client->Cause();
    end.err = err;
    end.connected = true;
    end.version = client->Version();
    ended();
  }
}

void viewer::dial() {
  endSession();
  const uint64_t id = ses_.begin(!o_.code.empty());
  refusedID_.reset();
  confirming_ = false;
  received_ = 0;
  shown_ = 0;
  setTitle();
  Context ctx;
  std::tie(ctx, cancel_) = WithCancel(Context());
  stale_ = std::make_shared<std::atomic<bool>>(false);
  const std::string pin = o_.fingerprint.empty() ? accepted_ : o_.fingerprint;
  task_ = std::thread([this, ctx, id, pin, stale = stale_] { session(ctx, id, pin, stale); });
}

void viewer::endSession() {
  if (!task_.joinable()) return;
  ses_.abandon();
  std::shared_ptr<remote::Client> c;
  {
    std::lock_guard lk(mu_);
    stale_->store(true);
    c = std::move(client_);
  }
  cancel_();
  if (c) c->Close();
  task_.join();
  std::lock_guard lk(mu_);
  notes_.clear();
  clipIn_.reset();
}

void viewer::setTitle() {
  const std::string t = confirming_ && refusedID_ ? "vl-view: " + refusedID_->question() : title(st_);
  SDL_SetWindowTitle(win_, t.c_str());
}

// The dial that follows is pinned to the fingerprint the person accepted, so the
// host must prove it holds that identity before it is kept.
void viewer::acceptIdentity() {
  accepted_ = refusedID_->offered;
  err_ << "vl-view: accepted the fingerprint " << accepted_ << " for " << o_.addr << "; dialling again\n"
       << std::flush;
  dial();
}

void viewer::takeNotes() {
  std::deque<note> notes;
  {
    std::lock_guard lk(mu_);
    notes.swap(notes_);
  }
  for (note& n : notes) {
    const bool wasConnected = st_.phase == status::Phase::Connected;
    if (!ses_.take(n)) continue;  // a session that is over, or not this one
    switch (n.what) {
      case note::What::Dialled:
        if (!n.text.empty()) out_ << "vl-view: " << n.text << "\n" << std::flush;
        break;
      case note::What::Picture: {
        if (!wasConnected) since_ = Clock::now();
        // What was copied here before the session began, while the window has
        // the focus (a change of focus offers it otherwise).
        if (!wasConnected && (SDL_GetWindowFlags(win_) & SDL_WINDOW_INPUT_FOCUS)) offerClipboard();
        everConnected_ = true;
        std::shared_ptr<remote::Client> c;
        {
          std::lock_guard lk(mu_);
          c = client_;
        }
        if (c) {
          if (std::optional<remote::HostInfo> h = c->Host()) st_.hostName = h->Name;
        }
        if (sizedFor_[0] != n.w || sizedFor_[1] != n.h) {
          sizedFor_[0] = n.w;
          sizedFor_[1] = n.h;
          fitWindow(n.w, n.h);
        }
        break;
      }
      case note::What::Refused: {
        std::string what = recall(n.op);
        if (what.empty()) what = fmt::format("input {}", n.op);
        err_ << "vl-view: " << refusal(what, n.status) << "\n" << std::flush;
        break;
      }
      case note::What::Clipboard: {
        std::optional<std::string> text;
        {
          std::lock_guard lk(mu_);
          text.swap(clipIn_);
        }
        if (text && SDL_SetClipboardText(text->c_str()) != 0) {
          err_ << "vl-view: the host's clipboard text could not be put on this machine's clipboard: "
               << SDL_GetError() << "\n"
               << std::flush;
        }
        break;
      }
      case note::What::ClipboardRefused:
        err_ << "vl-view: " << n.text << "\n" << std::flush;
        break;
      case note::What::Ended:
        endSession();
        summary();
        {
          std::lock_guard lk(mu_);
          held_.releaseAll();  // the host lets go of a leaving viewer's input itself
        }
        keys_.clear();
        err_ << "vl-view: disconnected: " << n.text << "\n" << std::flush;
        if (o_.verbose && !n.detail.empty()) err_ << "vl-view: (" << n.detail << ")\n" << std::flush;
        refusedID_ = n.identity;
        if (refusedID_) {
          for (const std::string& l : refusedID_->explain()) err_ << "vl-view: " << l << "\n";
          err_ << std::flush;
        }
        // A refused host identity waits for the person (dialling again would only
        // interrupt the question), and so does an end a dial would undo or cannot
        // mend (remote::Ending::redial); a host that keeps refusing for a while is
        // dialled again once it would listen: earlier dials only use up this
        // address's handshakes there.
        if (o_.reconnect && !refusedID_ && n.redial) {
          const auto lockedMS = std::chrono::duration_cast<std::chrono::milliseconds>(n.lockedFor).count();
          const Uint32 delayMS = std::max<Uint32>(redialDelayMS, static_cast<Uint32>(std::min<int64_t>(lockedMS, 3600000)));
          st_.redialAt = clockTime(std::chrono::system_clock::now() + std::chrono::milliseconds(delayMS));
          SDL_AddTimer(
              delayMS,
              [](Uint32, void* session) -> Uint32 {
                SDL_Event e{};
                e.type = wakeEvent;
                e.user.code = wakeRedial;
                e.user.data1 = session;
                SDL_PushEvent(&e);
                return 0;
              },
              reinterpret_cast<void*>(static_cast<uintptr_t>(n.session)));
        }
        break;
    }
    setTitle();
    dirty_ = true;
  }
}

uint64_t viewer::send(uint8_t kind, int32_t x, int32_t y, int32_t arg) {
  std::shared_ptr<remote::Client> c;
  {
    std::lock_guard lk(mu_);
    c = client_;
    if (!c || !live()) return 0;
    held_.note(kind, arg);
    if (kind == proto::KindMove || kind == proto::KindButtonDown || kind == proto::KindButtonUp) last_ = {x, y};
  }
  const uint64_t op = nextOp_++;
  if (Error err = c->SendInput(op, kind, x, y, arg)) {
    err_ << "vl-view: input not sent: " << err.message() << "\n" << std::flush;
  }
  return op;
}

void viewer::sendText(const std::string& text) {
  std::shared_ptr<remote::Client> c;
  {
    std::lock_guard lk(mu_);
    c = client_;
  }
  if (!c) return;
  if (!c->EffectiveCaps().Has(proto::CapText)) {
    err_ << "vl-view: the host cannot type text; not sent\n" << std::flush;
    return;
  }
  const uint64_t op = nextOp_++;
  const std::string quoted = "\"" + EscapeControls(text) + "\"";
  remember(op, textWhat_.empty() ? "the text " + quoted : textWhat_ + " (typed as the text " + quoted + ")");
  textWhat_.clear();
  if (Error err = c->SendText(op, text)) {
    err_ << "vl-view: text not sent: " << err.message() << "\n" << std::flush;
  }
}

void viewer::remember(uint64_t op, std::string what) {
  if (op == 0) return;
  what_.emplace_back(op, std::move(what));
  while (what_.size() > 512) what_.pop_front();
}

std::string viewer::recall(uint64_t op) const {
  for (auto it = what_.rbegin(); it != what_.rend(); ++it) {
    if (it->first == op) return it->second;
  }
  return "";
}

// This machine's clipboard text to the host, when the host takes it. SDL does not
// report every change on every system (on X11 only losing a text it owned), so
// this also runs whenever the window gains the focus: a text copied elsewhere is
// then offered before anything can be pasted in the window. The client leaves out
// the text the host holds already.
void viewer::offerClipboard() {
  if (!live() || !caps().Has(proto::CapClipFromViewer) || !SDL_HasClipboardText()) return;
  char* raw = SDL_GetClipboardText();
  if (!raw) return;
  const std::string text(raw);
  SDL_free(raw);
  if (text.empty()) return;
  std::shared_ptr<remote::Client> c;
  {
    std::lock_guard lk(mu_);
    c = client_;
  }
  if (!c) return;
  if (Error err = c->SendClipboard(text)) {
    err_ << "vl-view: clipboard not sent: " << err.message() << "\n" << std::flush;
  }
}

proto::Caps viewer::caps() {
  std::lock_guard lk(mu_);
  return client_ ? client_->EffectiveCaps() : proto::Caps();
}

void viewer::releaseHeld() {
  keys_.clear();
  std::vector<heldInput::release> rel;
  {
    std::lock_guard lk(mu_);
    rel = held_.releaseAll();
  }
  for (const heldInput::release& r : rel) {
    const bool key = r.kind == proto::KindKeyUp;
    send(r.kind, key ? 0 : last_.x, key ? 0 : last_.y, r.arg);
  }
}

// The display is gone (its server ended): nothing of SDL works any more and the
// process ends here, on whichever task met the break. Before it does, what the
// person held is let go on the host and the session is closed in order, rather
// than left to the host's timeouts with keys pressed there.
void viewer::displayLost() {
  static std::atomic<bool> taken{false};
  if (taken.exchange(true)) {
    // Another task is at it and ends the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::shared_ptr<remote::Client> c;
  std::vector<heldInput::release> rel;
  point at;
  {
    std::lock_guard lk(mu_);
    c = client_;
    rel = held_.releaseAll();
    at = last_;
  }
  if (c) {
    for (const heldInput::release& r : rel) {
      const bool key = r.kind == proto::KindKeyUp;
      (void)c->SendInput(nextOp_++, r.kind, key ? 0 : at.x, key ? 0 : at.y, r.arg);
    }
    c->Hangup();
  }
  err_ << "vl-view: lost the display" << (c ? "; let go of what was held on the host and closed the session" : "")
       << "\n"
       << std::flush;
  out_ << std::flush;
  std::_Exit(1);
}

std::optional<point> viewer::pointer(int wx, int wy) {
  if (st_.w <= 0 || st_.h <= 0) return std::nullopt;
  // Window coordinates to the renderer's pixels (they differ on high-density screens).
  int ww = 0, wh = 0, rw = 0, rh = 0;
  SDL_GetWindowSize(win_, &ww, &wh);
  SDL_GetRendererOutputSize(ren_, &rw, &rh);
  if (ww > 0 && wh > 0 && (rw != ww || rh != wh)) {
    wx = static_cast<int>(static_cast<int64_t>(wx) * rw / ww);
    wy = static_cast<int>(static_cast<int64_t>(wy) * rh / wh);
  }
  return toPicture(fit(rw, rh, st_.w, st_.h), st_.w, st_.h, wx, wy);
}

int32_t buttonArg(Uint8 b) {
  switch (b) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    default: return -1;
  }
}

void viewer::handle(const SDL_Event& e) {
  if (e.type == wakeEvent) {
    if (e.user.code == wakeRedial) {
      // Only for the end that armed it: a session dialled meanwhile (F5) and ended
      // again has a timer of its own.
      const auto armedBy = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(e.user.data1));
      if (ses_.over() && ses_.current() == armedBy) dial();
      return;
    }
    wakePosted_.store(false);
    takeNotes();
    dirty_ = true;
    return;
  }
  switch (e.type) {
    case SDL_WINDOWEVENT:
      switch (e.window.event) {
        case SDL_WINDOWEVENT_FOCUS_LOST: releaseHeld(); break;
        case SDL_WINDOWEVENT_FOCUS_GAINED: offerClipboard(); break;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SIZE_CHANGED: dirty_ = true; break;
        default: break;
      }
      break;
    case SDL_CLIPBOARDUPDATE:
      offerClipboard();
      break;
    case SDL_MOUSEMOTION:
      if (live()) {
        if (auto p = pointer(e.motion.x, e.motion.y)) {
          send(proto::KindMove, p->x, p->y, 0);
        }
      }
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      const int32_t b = buttonArg(e.button.button);
      if (b < 0 || !live()) break;
      if (auto p = pointer(e.button.x, e.button.y)) {
        send(e.type == SDL_MOUSEBUTTONDOWN ? proto::KindButtonDown : proto::KindButtonUp, p->x, p->y, b);
      }
      break;
    }
    case SDL_MOUSEWHEEL: {
      if (!live()) break;
      const float flip = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      // Up and right are positive on both sides of the wire.
      const int32_t v = wheelV_.add(flip * e.wheel.preciseY);
      const int32_t h = wheelH_.add(flip * e.wheel.preciseX);
      if (v != 0) send(proto::KindWheel, last_.x, last_.y, v);
      if (h != 0 && caps().Has(proto::CapWheelH)) send(proto::KindWheelH, last_.x, last_.y, h);
      break;
    }
    case SDL_KEYDOWN: {
      // Ctrl+Alt+Enter is the viewer's own (F11 and the rest belong to the host):
      // the Enter never reaches the host, its text neither.
      if (fullScreenKey(e.key.keysym.sym, e.key.keysym.mod)) {
        gate_.keyDown(true);
        if (!e.key.repeat) toggleFullScreen();
        break;
      }
      // The host identity this viewer refused: A asks, Y (and only Y) accepts. By
      // the keys' meaning, not their place, so the letters are those on the caps.
      const SDL_Scancode sc = e.key.keysym.scancode;
      const bool modifier = (sc >= SDL_SCANCODE_LCTRL && sc <= SDL_SCANCODE_RGUI) || sc == SDL_SCANCODE_MODE ||
                            sc == SDL_SCANCODE_CAPSLOCK;
      if (confirming_ && !modifier) {  // (Shift and the like are on the way to a Y)
        confirming_ = false;
        if (e.key.keysym.sym == SDLK_y) {
          acceptIdentity();
        } else {
          err_ << "vl-view: the fingerprint stays refused\n" << std::flush;
          setTitle();
        }
        break;
      }
      if (ses_.over() && refusedID_ && refusedID_->acceptable() && e.key.keysym.sym == SDLK_a) {
        confirming_ = true;
        err_ << "vl-view: " << refusedID_->question() << "\n" << std::flush;
        setTitle();
        break;
      }
      if (ses_.over() &&
          (e.key.keysym.scancode == SDL_SCANCODE_F5 || e.key.keysym.scancode == SDL_SCANCODE_RETURN)) {
        dial();
        break;
      }
      if (!live()) {
        gate_.keyDown(false);
        break;
      }
      // The text this press typed, if any, is the next event: SDL queues it right
      // behind the press.
      std::string typed;
      SDL_Event next;
      if (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1 &&
          next.type == SDL_TEXTINPUT) {
        typed = next.text.text;
      }
      const SDL_Keysym& k = e.key.keysym;
      const keyPress p = keys_.press(k.scancode, k.sym, k.mod, typed);
      gate_.keyDown(p.send == keyPress::Send::Key);
      const std::string name = SDL_GetKeyName(k.sym)[0] ? SDL_GetKeyName(k.sym) : SDL_GetScancodeName(k.scancode);
      if (p.send == keyPress::Send::Key) {
        const uint64_t op = send(proto::KindKeyDown, 0, 0, p.code);
        remember(op, fmt::format("the key {} (sent as {})", EscapeControls(name), input::KeyName(p.code)));
      } else if (p.send == keyPress::Send::Text) {
        textWhat_ = "the key " + EscapeControls(name);
      }
      break;
    }
    case SDL_KEYUP: {
      gate_.keyUp();
      std::optional<int32_t> code = keys_.release(e.key.keysym.scancode);
      if (code && live()) send(proto::KindKeyUp, 0, 0, *code);
      break;
    }
    case SDL_TEXTINPUT: {
      if (!gate_.text() || !live()) {
        textWhat_.clear();
        break;
      }
      sendText(e.text.text);
      break;
    }
    default: break;
  }
}

// A new host size: the window takes it, as far as the screen's usable area allows
// with the window manager's frame around it. Not while full screen or maximised:
// the person chose that size, and the picture is scaled into it.
void viewer::fitWindow(int w, int h) {
  if (SDL_GetWindowFlags(win_) & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_MAXIMIZED)) return;
  SDL_Rect usable;
  if (SDL_GetDisplayUsableBounds(SDL_GetWindowDisplayIndex(win_), &usable) != 0) {
    SDL_SetWindowSize(win_, w, h);
    return;
  }
  frame f;
  if (SDL_GetWindowBordersSize(win_, &f.top, &f.left, &f.bottom, &f.right) != 0) f = frame{};
  int x = 0, y = 0;
  SDL_GetWindowPosition(win_, &x, &y);
  const placement p = placeWindow({usable.x, usable.y, usable.w, usable.h}, f, x, y, w, h);
  SDL_SetWindowSize(win_, p.w, p.h);
  if (p.x != x || p.y != y) SDL_SetWindowPosition(win_, p.x, p.y);
}

void viewer::toggleFullScreen() {
  const bool full = SDL_GetWindowFlags(win_) & SDL_WINDOW_FULLSCREEN;
  if (SDL_SetWindowFullscreen(win_, full ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP) != 0) {
    err_ << "vl-view: full screen: " << SDL_GetError() << "\n" << std::flush;
  }
  dirty_ = true;
}

// While no live session shows a picture, the last one is dimmed and the state is
// written over it: a person looking at the window (full screen, with no title to
// read) sees at once that it no longer follows the host, and why.
std::string viewer::bannerText() const {
  std::string text = banner(st_);
  if (refusedID_ && st_.phase == status::Phase::Disconnected) {
    // Both fingerprints between why and what the person can do.
    std::string more;
    for (const std::string& l : refusedID_->explain()) more += "\n" + l;
    if (confirming_) more += "\n" + refusedID_->question();
    const size_t last = text.rfind('\n');
    text.insert(last == std::string::npos ? text.size() : last, more);
  }
  return text;
}

void viewer::drawBanner(int rw, int rh) {
  const std::string text = bannerText();
  if (text.empty()) return;
  if (tex_) {
    SDL_SetRenderDrawBlendMode(ren_, SDL_BLENDMODE_BLEND);
    SDL_SetRenderDrawColor(ren_, 0, 0, 0, dimAlpha);
    SDL_RenderFillRect(ren_, nullptr);
  }
  const int scale = textScale(rw, rh);
  if (!bannerTex_ || text != bannerFor_ || scale != bannerScale_) {
    if (bannerTex_) SDL_DestroyTexture(bannerTex_);
    bannerTex_ = nullptr;
    const textImage img = renderText(text, scale, std::max(1, rw - 2 * bannerMargin));
    if (img.w > 0 && img.h > 0) {
      bannerTex_ = SDL_CreateTexture(ren_, SDL_PIXELFORMAT_BGRA32, SDL_TEXTUREACCESS_STATIC, img.w, img.h);
      if (bannerTex_) {
        SDL_UpdateTexture(bannerTex_, nullptr, img.bgra.data(), img.w * 4);
        SDL_SetTextureBlendMode(bannerTex_, SDL_BLENDMODE_BLEND);
      }
    }
    bannerFor_ = text;
    bannerScale_ = scale;
    bannerW_ = img.w;
    bannerH_ = img.h;
  }
  if (!bannerTex_) return;
  // Centred; a text taller than the window keeps its first lines in view.
  const SDL_Rect dr{(rw - bannerW_) / 2, std::max(0, (rh - bannerH_) / 2), bannerW_, bannerH_};
  SDL_RenderCopy(ren_, bannerTex_, nullptr, &dr);
}

void viewer::draw() {
  int w = 0, h = 0;
  bool sized = false;
  const bool changed = buf_.drain(w, h, [&](const tile::Rect& r, const uint8_t* pix, int pitch) {
    if (!sized) {  // once for each picture shown
      sized = true;
      const textureSize::size want = texSize_.forPicture({tex_ ? texW_ : 0, tex_ ? texH_ : 0}, w, h);
      if (!tex_ || want.w != texW_ || want.h != texH_) {
        if (tex_) SDL_DestroyTexture(tex_);
        // B, G, R, A in memory, as the pictures come. Static: the window only ever
        // updates it, so the renderer needs no pixel buffer of its own beside it.
        tex_ = SDL_CreateTexture(ren_, SDL_PIXELFORMAT_BGRA32, SDL_TEXTUREACCESS_STATIC, want.w, want.h);
        texW_ = want.w;
        texH_ = want.h;
      }
      picW_ = w;
      picH_ = h;
    }
    if (!tex_) return;
    const SDL_Rect sr{r.X, r.Y, r.W, r.H};
    SDL_UpdateTexture(tex_, &sr, pix, pitch);
  });
  // (The text over the picture follows the state, which keys change too.)
  if (!changed && !dirty_ && (st_.phase == status::Phase::Connected || bannerText() == bannerFor_)) return;
  if (changed) shown_++;
  dirty_ = false;
  SDL_SetRenderDrawColor(ren_, 0, 0, 0, 255);
  SDL_RenderClear(ren_);
  int rw = 0, rh = 0;
  SDL_GetRendererOutputSize(ren_, &rw, &rh);
  if (tex_) {
    const placement p = fit(rw, rh, picW_, picH_);
    const SDL_Rect src{0, 0, picW_, picH_};  // the texture may be larger than the picture
    const SDL_Rect dr{p.x, p.y, p.w, p.h};
    SDL_RenderCopy(ren_, tex_, &src, &dr);
  }
  if (st_.phase != status::Phase::Connected) drawBanner(rw, rh);
  SDL_RenderPresent(ren_);
}

int viewer::run() {
  if (Error err = setup()) {
    err_ << err.message() << "\n" << std::flush;
    if (o_.failureBox) SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "vl-view", err.message().c_str(), nullptr);
    return 1;
  }
  setTitle();
  onDisplayLost([this] { displayLost(); });
  dial();
  for (bool running = true; running;) {
    SDL_Event e;
    if (!SDL_WaitEvent(&e)) {
      err_ << "vl-view: events: " << SDL_GetError() << "\n" << std::flush;
      break;
    }
    do {
      // Destroyed by another client, the window is as closed as by the person.
      if (e.type == SDL_QUIT || windowGone()) {
        running = false;
        break;
      }
      handle(e);
    } while (SDL_PollEvent(&e));
    if (!running || windowGone()) break;
    draw();
  }
  // Nothing stays pressed on the host after the window is gone.
  releaseHeld();
  const bool connected = ses_.live() && st_.phase == status::Phase::Connected;
  endSession();
  summary();
  return connected ? 0 : 1;
}

}  // namespace

int runWindow(const options& o, std::ostream& out, std::ostream& err) {
  viewer v(o, out, err);
  return v.run();
}

}  // namespace vl::viewcli
