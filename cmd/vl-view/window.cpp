// The SDL glue: one window, its event loop, and one connection at a time on a task
// of its own. The connection's tasks only copy pictures and post notes; uploading,
// drawing and every SDL call happen on the window's task.
#include <SDL.h>

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <tuple>

#include "base/addr.h"
#include "base/context.h"
#include "fsutil/platform.h"
#include "realmain.h"
#include "remote/client.h"
#include "trust/trust.h"
#include "viewlib.h"

namespace vl::viewcli {

using namespace std::chrono_literals;

namespace {

constexpr Duration dialTimeout = 15s;
constexpr Uint32 redialDelayMS = 3000;
// The op ids one run may use: more inputs than a person sends in years.
constexpr uint64_t opRoom = uint64_t{1} << 40;

// What the connection's task tells the window.
struct note {
  enum class What { Dialled, Picture, Refused, Ended };
  What what;
  int w = 0, h = 0;
  std::string text;
};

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
  void session(Context ctx, std::shared_ptr<std::atomic<bool>> stale);
  void post(note n);
  void handle(const SDL_Event& e);
  void takeNotes();
  void draw();
  void setTitle();
  bool live() const { return st_.phase == status::Phase::Connected && client_; }
  void send(uint8_t kind, int32_t x, int32_t y, int32_t arg);
  void releaseHeld();
  proto::Caps caps();
  std::optional<point> pointer(int wx, int wy);

  const options& o_;
  std::ostream& out_;
  std::ostream& err_;
  SDL_Window* win_ = nullptr;
  SDL_Renderer* ren_ = nullptr;
  SDL_Texture* tex_ = nullptr;
  int texW_ = 0, texH_ = 0;
  Uint32 wakeEvent_ = 0;

  trust::Certificate id_;
  std::shared_ptr<trust::Store> hosts_;
  uint64_t nextOp_ = 1;

  status st_;
  pictureBuffer buf_;
  heldInput held_;
  wheelUnits wheelV_, wheelH_;
  textGate gate_;
  point last_;  // where the pointer was last sent
  bool everConnected_ = false;
  int sizedFor_[2] = {0, 0};
  bool dirty_ = true;

  // The connection: the task that dials and runs it, and the client once dialled
  // (guarded by mu_, which also guards notes_).
  std::mutex mu_;
  std::deque<note> notes_;
  std::shared_ptr<remote::Client> client_;
  std::thread task_;
  Canceler cancel_;
  std::shared_ptr<std::atomic<bool>> stale_;
  std::atomic<bool> wakePosted_{false};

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
  // fsutil takes paths as UTF-8 on every system, as %LOCALAPPDATA% comes.
  if (Error e = fsutil::MkdirAll(o_.stateDir, 0700)) return Wrap(e, "vl-view: state directory");
  Result<trust::Certificate> id = trust::Identity(o_.stateDir);
  if (!id) return Wrap(id.error(), "vl-view: identity");
  id_ = *id;
  if (o_.fingerprint.empty()) {
    Result<trust::RecoveredStore> hosts = trust::OpenStoreRecovering(fsutil::Join(o_.stateDir, "known_hosts.json"));
    if (!hosts) return Wrap(hosts.error(), "vl-view: known hosts");
    hosts_ = hosts->store;
  }
  nextOp_ = remote::RandomOpBase(opRoom);

  // The picture's pixels one to one with the screen's, not blown up by Windows'
  // display scaling (other systems ignore the hint).
  SDL_SetHint(SDL_HINT_WINDOWS_DPI_AWARENESS, "permonitorv2");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return Errorf("vl-view: no display: {}", SDL_GetError());
  wakeEvent_ = SDL_RegisterEvents(1);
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
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
  st_.addr = o_.addr;
  return Error();
}

void viewer::teardown() {
  endSession();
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
  e.type = wakeEvent_;
  SDL_PushEvent(&e);
}

// The connection's task: dial, then receive until the session ends. Every way out
// posts an Ended note, unless the window gave the session up already (stale).
void viewer::session(Context ctx, std::shared_ptr<std::atomic<bool>> stale) {
  remote::DialOptions d;
  d.Certificate = id_;
  d.Password = o_.code;
  d.ForceV0 = o_.v0;
  if (o_.v1) d.MaxVersion = 1;
  d.WantCursor = o_.cursor;
  d.Fingerprint = o_.fingerprint;
  const std::string hostKey(HostOfAddress(o_.addr));
  const bool known = !hosts_ || hosts_->Get(hostKey).has_value();
  Result<std::shared_ptr<remote::Client>> c = [&] {
    auto [dctx, dcancel] = WithTimeout(ctx, dialTimeout);
    auto r = remote::DialWith(dctx, o_.addr, hosts_, d);
    dcancel();
    return r;
  }();
  if (!c) {
    post({note::What::Ended, 0, 0, c.error().message()});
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
  std::string first;
  if (!known) {
    if (std::optional<std::string> fp = hosts_->Get(hostKey)) {
      first = fmt::format("first connection to {}: its fingerprint {} is kept in {}", hostKey, *fp,
                          hosts_->Path());
    }
  }
  post({note::What::Dialled, 0, 0, first});
  // The window hears of the first picture and of every change of size (a host
  // whose screen changes size mid-session).
  int seenW = 0, seenH = 0;
  Error err = client->Run(
      ctx,
      [this, &seenW, &seenH](const tile::Frame& f, const std::vector<tile::Rect>& rects) {
        received_.fetch_add(1, std::memory_order_relaxed);
        if (f.W != seenW || f.H != seenH) {
          seenW = f.W;
          seenH = f.H;
          post({note::What::Picture, f.W, f.H, ""});
        }
        if (buf_.put(f, rects) && !wakePosted_.exchange(true)) {
          SDL_Event e{};
          e.type = wakeEvent_;
          SDL_PushEvent(&e);
        }
      },
      [this](uint64_t op, uint8_t status) {
        if (status != proto::StatusApplied) post({note::What::Refused, 0, 0, std::to_string(op)});
      });
  if (!stale->load()) {
    post({note::What::Ended, 0, 0, err ? err.message() : "the host closed the connection"});
  }
}

void viewer::dial() {
  endSession();
  st_.phase = o_.code.empty() ? status::Phase::Connecting : status::Phase::Pairing;
  st_.reason.clear();
  st_.refused = 0;
  received_ = 0;
  shown_ = 0;
  setTitle();
  Context ctx;
  std::tie(ctx, cancel_) = WithCancel(Context());
  stale_ = std::make_shared<std::atomic<bool>>(false);
  task_ = std::thread([this, ctx, stale = stale_] { session(ctx, stale); });
}

void viewer::endSession() {
  if (!task_.joinable()) return;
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
}

void viewer::setTitle() { SDL_SetWindowTitle(win_, title(st_).c_str()); }

void viewer::takeNotes() {
  std::deque<note> notes;
  {
    std::lock_guard lk(mu_);
    notes.swap(notes_);
  }
  for (note& n : notes) {
    switch (n.what) {
      case note::What::Dialled:
        if (!n.text.empty()) out_ << "vl-view: " << n.text << "\n" << std::flush;
        break;
      case note::What::Picture: {
        if (st_.phase != status::Phase::Connected) since_ = Clock::now();
        st_.phase = status::Phase::Connected;
        everConnected_ = true;
        std::shared_ptr<remote::Client> c;
        {
          std::lock_guard lk(mu_);
          c = client_;
        }
        if (c) {
          if (std::optional<remote::HostInfo> h = c->Host()) st_.hostName = h->Name;
        }
        st_.w = n.w;
        st_.h = n.h;
        if (sizedFor_[0] != n.w || sizedFor_[1] != n.h) {
          // A new host size: the window takes it, as far as the screen allows.
          sizedFor_[0] = n.w;
          sizedFor_[1] = n.h;
          int w = n.w, h = n.h;
          SDL_Rect usable;
          if (SDL_GetDisplayUsableBounds(SDL_GetWindowDisplayIndex(win_), &usable) == 0) {
            placement p = fit(usable.w, usable.h, n.w, n.h);
            if (p.w < w) {
              w = p.w;
              h = p.h;
            }
          }
          SDL_SetWindowSize(win_, w, h);
        }
        break;
      }
      case note::What::Refused:
        st_.refused++;
        err_ << "vl-view: the host did not apply input " << n.text << "\n" << std::flush;
        break;
      case note::What::Ended:
        endSession();
        summary();
        held_.releaseAll();  // the host lets go of a leaving viewer's input itself
        st_.phase = status::Phase::Disconnected;
        st_.reason = n.text;
        err_ << "vl-view: disconnected: " << n.text << "\n" << std::flush;
        if (o_.reconnect) {
          SDL_AddTimer(
              redialDelayMS,
              [](Uint32, void* ev) -> Uint32 {
                SDL_Event e{};
                e.type = *static_cast<Uint32*>(ev);
                e.user.code = 1;
                SDL_PushEvent(&e);
                return 0;
              },
              &wakeEvent_);
        }
        break;
    }
    setTitle();
    dirty_ = true;
  }
}

void viewer::send(uint8_t kind, int32_t x, int32_t y, int32_t arg) {
  std::shared_ptr<remote::Client> c;
  {
    std::lock_guard lk(mu_);
    c = client_;
  }
  if (!c || st_.phase != status::Phase::Connected) return;
  held_.note(kind, arg);
  if (Error err = c->SendInput(nextOp_++, kind, x, y, arg)) {
    err_ << "vl-view: input not sent: " << err.message() << "\n" << std::flush;
  }
}

proto::Caps viewer::caps() {
  std::lock_guard lk(mu_);
  return client_ ? client_->EffectiveCaps() : proto::Caps();
}

void viewer::releaseHeld() {
  for (const heldInput::release& r : held_.releaseAll()) {
    const bool key = r.kind == proto::KindKeyUp;
    send(r.kind, key ? 0 : last_.x, key ? 0 : last_.y, r.arg);
  }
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
  if (e.type == wakeEvent_) {
    if (e.user.code == 1) {
      if (st_.phase == status::Phase::Disconnected) dial();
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
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SIZE_CHANGED: dirty_ = true; break;
        default: break;
      }
      break;
    case SDL_MOUSEMOTION:
      if (live()) {
        if (auto p = pointer(e.motion.x, e.motion.y)) {
          last_ = *p;
          send(proto::KindMove, p->x, p->y, 0);
        }
      }
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
      const int32_t b = buttonArg(e.button.button);
      if (b < 0 || !live()) break;
      if (auto p = pointer(e.button.x, e.button.y)) {
        last_ = *p;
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
      if (st_.phase == status::Phase::Disconnected &&
          (e.key.keysym.scancode == SDL_SCANCODE_F5 || e.key.keysym.scancode == SDL_SCANCODE_RETURN)) {
        dial();
        break;
      }
      std::optional<int32_t> code = live() ? keyCode(e.key.keysym.scancode) : std::nullopt;
      gate_.keyDown(code.has_value());
      if (code) send(proto::KindKeyDown, 0, 0, *code);
      break;
    }
    case SDL_KEYUP: {
      gate_.keyUp();
      std::optional<int32_t> code = live() ? keyCode(e.key.keysym.scancode) : std::nullopt;
      if (code) send(proto::KindKeyUp, 0, 0, *code);
      break;
    }
    case SDL_TEXTINPUT: {
      if (!gate_.text() || !live()) break;
      std::shared_ptr<remote::Client> c;
      {
        std::lock_guard lk(mu_);
        c = client_;
      }
      if (!c) break;
      if (!c->EffectiveCaps().Has(proto::CapText)) {
        err_ << "vl-view: the host cannot type text; not sent\n" << std::flush;
        break;
      }
      if (Error err = c->SendText(nextOp_++, e.text.text)) {
        err_ << "vl-view: text not sent: " << err.message() << "\n" << std::flush;
      }
      break;
    }
    default: break;
  }
}

void viewer::draw() {
  int w = 0, h = 0;
  const bool changed = buf_.drain(w, h, [&](const tile::Rect& r, const uint8_t* pix, int pitch) {
    if (!tex_ || texW_ != w || texH_ != h) {
      if (tex_) SDL_DestroyTexture(tex_);
      // B, G, R, A in memory, as the pictures come.
      tex_ = SDL_CreateTexture(ren_, SDL_PIXELFORMAT_BGRA32, SDL_TEXTUREACCESS_STREAMING, w, h);
      texW_ = w;
      texH_ = h;
    }
    if (!tex_) return;
    const SDL_Rect sr{r.X, r.Y, r.W, r.H};
    SDL_UpdateTexture(tex_, &sr, pix, pitch);
  });
  if (!changed && !dirty_) return;
  if (changed) shown_++;
  dirty_ = false;
  SDL_SetRenderDrawColor(ren_, 0, 0, 0, 255);
  SDL_RenderClear(ren_);
  if (tex_) {
    int rw = 0, rh = 0;
    SDL_GetRendererOutputSize(ren_, &rw, &rh);
    const placement p = fit(rw, rh, texW_, texH_);
    const SDL_Rect dr{p.x, p.y, p.w, p.h};
    SDL_RenderCopy(ren_, tex_, nullptr, &dr);
  }
  SDL_RenderPresent(ren_);
}

int viewer::run() {
  if (Error err = setup()) {
    err_ << err.message() << "\n" << std::flush;
    if (o_.failureBox) SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "vl-view", err.message().c_str(), nullptr);
    return 1;
  }
  setTitle();
  dial();
  for (bool running = true; running;) {
    SDL_Event e;
    if (!SDL_WaitEvent(&e)) {
      err_ << "vl-view: events: " << SDL_GetError() << "\n" << std::flush;
      break;
    }
    do {
      if (e.type == SDL_QUIT) {
        running = false;
        break;
      }
      handle(e);
    } while (SDL_PollEvent(&e));
    draw();
  }
  // Nothing stays pressed on the host after the window is gone.
  releaseHeld();
  const bool connected = st_.phase == status::Phase::Connected;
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
