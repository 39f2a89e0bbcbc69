// vl-view against the real vl-host, each suite on a private Xvfb display: the
// window's pixels are read back with xwd and compared with the synthetic scene the
// host paints, input is typed and clicked into the window with xdotool and read back
// from the host's log of test-mode input.
#include <signal.h>
#include <spng.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "child.h"
#include "synth/synth.h"
#include "testhost.h"
#include "testsupport/xvfb.h"
#include "xwd.h"

namespace vl::e2e {
namespace {

using json = nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int W = 320, H = 240;

// A short X tool run to its end: exit code and standard output.
struct toolRun {
  int code = -1;
  std::string out, err;
};
toolRun xtool(const std::string& display, const std::string& path, const std::vector<std::string>& args) {
  toolRun r;
  auto c = Child::Start(path, args, {"DISPLAY=" + display});
  if (!c) {
    ADD_FAILURE() << c.error().message();
    return r;
  }
  auto out = (*c)->OutRest(patience);
  auto err = (*c)->ErrRest(patience);
  r.code = (*c)->Wait(patience).value_or(-1);
  if (out) r.out = *out;
  if (err) r.err = *err;
  return r;
}

// Pictures 1 to n of a synthetic scene, as the host paints them.
std::vector<rgbImage> scenePictures(synth::Scene scene, int n) {
  auto pics = e2e::scenePictures(scene, W, H, n);
  if (!pics) {
    ADD_FAILURE() << pics.error().message();
    return {};
  }
  return *pics;
}

// One vl-view on the test's display.
class view {
 public:
  static std::unique_ptr<view> start(const testsupport::Xvfb& x, const std::vector<std::string>& args,
                                     const std::string& tmp) {
    // A sanitizer build's leak check is off for the window: the X and D-Bus
    // libraries SDL loads leak at exit, and once SDL has unloaded them their frames
    // cannot be named to suppress them. vl-view's own parts are leak-checked by
    // their unit tests and the modules'.
    auto c = Child::Start(VL_VIEW_BIN, args, {x.env(), "TMPDIR=" + tmp, "LSAN_OPTIONS=detect_leaks=0"});
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return nullptr;
    }
    auto v = std::unique_ptr<view>(new view(x.display(), std::move(*c)));
    // The window, found by the process that owns it.
    const TimePoint until = Clock::now() + patience;
    while (v->wid_.empty() && Clock::now() < until) {
      // (SDL may make helper windows of its own; the viewer's is the named one.)
      toolRun r = xtool(v->display_, "/usr/bin/xdotool",
                        {"search", "--all", "--onlyvisible", "--pid", std::to_string(v->c_->pid()),
                         "--name", "^vl-view"});
      if (r.code == 0 && !r.out.empty()) v->wid_ = r.out.substr(0, r.out.find('\n'));
      if (v->wid_.empty()) std::this_thread::sleep_for(50ms);
    }
    if (v->wid_.empty()) {
      ADD_FAILURE() << "vl-view showed no window";
      return nullptr;
    }
    return v;
  }

  const std::string& wid() const { return wid_; }
  std::string title() { return trim(xtool(display_, "/usr/bin/xdotool", {"getwindowname", wid_}).out); }
  // Waits until the title holds part; the last title seen.
  std::string awaitTitle(const std::string& part) {
    const TimePoint until = Clock::now() + patience;
    std::string t;
    while (Clock::now() < until) {
      t = title();
      if (t.find(part) != std::string::npos) return t;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the title never said \"" << part << "\"; it says \"" << t << "\"";
    return t;
  }
  std::optional<rgbImage> capture() {
    return parseXWD(xtool(display_, "/usr/bin/xwd", {"-silent", "-id", wid_}).out);
  }
  // Waits until the window shows one of pics; its index.
  std::optional<size_t> awaitPicture(const std::vector<rgbImage>& pics, size_t from = 0) {
    const TimePoint until = Clock::now() + patience;
    while (Clock::now() < until) {
      if (auto img = capture(); img && img->w == W && img->h == H) {
        for (size_t i = from; i < pics.size(); i++) {
          if (img->rgb == pics[i].rgb) return i;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  void xdo(const std::vector<std::string>& args) {
    toolRun r = xtool(display_, "/usr/bin/xdotool", args);
    EXPECT_EQ(r.code, 0) << ::testing::PrintToString(args) << r.err;
  }
  // Closes the window as a person would (SDL takes the signal for a close); the
  // exit code, and what the viewer wrote.
  int close() {
    EXPECT_FALSE(c_->Signal(SIGTERM));
    auto out = c_->OutRest(patience);
    auto err = c_->ErrRest(patience);
    if (out) out_ = *out;
    if (err) err_ = *err;
    return c_->Wait(patience).value_or(-1);
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  view(std::string display, std::unique_ptr<Child> c) : display_(std::move(display)), c_(std::move(c)) {}
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  std::string display_;
  std::unique_ptr<Child> c_;
  std::string wid_;
  std::string out_, err_;
};

// ---------------------------------------------------------------------------------
// One display and two hosts for the suite: a still screen and a moving one, both
// strict (a code from the controller for every new viewer).

class ViewE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = testsupport::Xvfb::Start();
    if (!x) {
      ADD_FAILURE() << x.error().message();
      return;
    }
    x_ = x->release();
    hostTmp_ = new tempDir();
    still_ = host::start({"-scene", "static", "-size", fmt::format("{}x{}", W, H)}, hostTmp_->sub("still")).release();
    moving_ = host::start({"-scene", "blocks", "-size", fmt::format("{}x{}", W, H), "-fps", "4"},
                          hostTmp_->sub("moving"))
                  .release();
  }
  static void TearDownTestSuite() {
    for (host** h : {&still_, &moving_}) {
      if (*h) {
        EXPECT_EQ((*h)->stop(), 0);
      }
      delete *h;
      *h = nullptr;
    }
    delete hostTmp_;
    delete x_;
    hostTmp_ = nullptr;
    x_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(x_ && still_ && moving_) << "the suite's display or hosts did not start";
    still_->eventsSoFar();
    moving_->eventsSoFar();
  }

  std::string state() const { return dir_.sub("state"); }
  std::string tmp() const { return dir_.sub("tmp"); }
  static std::vector<std::string> viewArgs(host& h, std::vector<std::string> more) {
    std::vector<std::string> args{"-addr", h.addr(), "-fingerprint", h.fingerprint()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // A code of h's pairing window with its first digit changed.
  static std::string wrongCode(host& h) {
    std::string code = h.pairCode();
    code[0] = static_cast<char>('0' + (code[0] - '0' + 1) % 10);
    return code;
  }

  static inline testsupport::Xvfb* x_ = nullptr;
  static inline tempDir* hostTmp_ = nullptr;
  static inline host* still_ = nullptr;
  static inline host* moving_ = nullptr;
  tempDir dir_;
};

TEST_F(ViewE2E, WindowShowsTheHostsPictureByteForByte) {
  auto v = view::start(*x_, viewArgs(*still_, {"-code", still_->pairCode(), "-state-dir", state()}), tmp());
  ASSERT_TRUE(v);
  const std::string t = v->awaitTitle("- connected");
  EXPECT_THAT(t, StartsWith("vl-view: "));  // then the host's computer name
  EXPECT_THAT(t, EndsWith(fmt::format(" {}x{} - connected", W, H)));
  const std::vector<rgbImage> still = scenePictures(synth::Scene::Static, 1);
  EXPECT_TRUE(v->awaitPicture(still)) << "the window never showed the host's picture";
  EXPECT_EQ(v->close(), 0) << "closed while connected" << v->err();
}

// Version 1, whose pictures in motion are exact, so that the window can be matched
// against the scene's pictures byte for byte (version 2 shows them lossy until they
// stand still; the still picture above is version 2's).
TEST_F(ViewE2E, WindowFollowsAMovingScene) {
  auto v = view::start(*x_, viewArgs(*moving_, {"-code", moving_->pairCode(), "-state-dir", state(), "-v1"}), tmp());
  ASSERT_TRUE(v);
  v->awaitTitle("- connected");
  // The host has painted for earlier viewers too: its picture numbers go on.
  const std::vector<rgbImage> pics = scenePictures(synth::Scene::Blocks, 400);
  std::optional<size_t> first = v->awaitPicture(pics);
  ASSERT_TRUE(first) << "the window showed none of the scene's pictures";
  std::optional<size_t> later = v->awaitPicture(pics, *first + 1);
  ASSERT_TRUE(later) << "the window stayed on picture " << *first + 1;
  EXPECT_GT(*later, *first);
  EXPECT_EQ(v->close(), 0);
}

// What a person does in the window reaches the host as the host's own input: the
// pointer at the picture's pixels, buttons, both wheels, keys by their codes, a
// character the keyboard has no key for as text, and a key still held when the
// window loses the focus let go of.
TEST_F(ViewE2E, ClicksWheelKeysAndTextReachTheHost) {
  auto v = view::start(*x_, viewArgs(*still_, {"-code", still_->pairCode(), "-state-dir", state()}), tmp());
  ASSERT_TRUE(v);
  v->awaitTitle("- connected");
  const std::string viewer = still_->admission().value("addr", "");
  v->xdo({"windowfocus", "--sync", v->wid()});
  v->xdo({"mousemove", "--window", v->wid(), "10", "20"});
  v->xdo({"click", "1", "click", "3", "click", "2", "click", "4", "click", "5", "click", "6", "click", "7"});
  v->xdo({"mousemove", "--window", v->wid(), "319", "239"});
  v->xdo({"key", "a", "Left", "KP_Enter"});
  // é: no key of the test keyboard types it. xdotool lends it a spare key for a moment
  // and a window that looks the key up after the loan ended sees nothing, so a lost
  // character is typed again (it never arrives late: the lookup has failed for good).
  for (int i = 0; i < 3; i++) {
    v->xdo({"type", "\xc3\xa9"});
    if (still_->awaitLog("TEST INPUT: text", 2s)) break;
  }
  v->xdo({"keydown", "shift"});
  // Another window takes the focus while shift is down.
  auto other = Child::Start("/usr/bin/xlogo", {}, {x_->env()});
  ASSERT_TRUE(other.ok());
  // (xlogo does not name its process on its window; its class finds it.)
  toolRun found = xtool(x_->display(), "/usr/bin/xdotool", {"search", "--sync", "--class", "xlogo"});
  const std::string otherWid = found.out.substr(0, found.out.find('\n'));
  ASSERT_FALSE(otherWid.empty());
  v->xdo({"windowfocus", "--sync", otherWid});
  v->xdo({"keyup", "shift"});
  std::this_thread::sleep_for(300ms);  // the release travels before the window closes
  EXPECT_EQ(v->close(), 0) << v->err();

  std::vector<std::string> got;
  for (const std::string& l : still_->loggedInputs(viewer)) {
    // The op ids are the viewer's own (random, unique per host); the rest is checked.
    const auto sp = l.find(' ', l.find(' ') + 1);
    got.push_back(l.starts_with("input op=") ? l.substr(sp + 1) : l);
  }
  EXPECT_THAT(got, ::testing::ElementsAreArray(std::vector<std::string>{
                       "kind=1 x=10 y=20 arg=0",
                       "kind=2 x=10 y=20 arg=0", "kind=3 x=10 y=20 arg=0",  // left
                       "kind=2 x=10 y=20 arg=1", "kind=3 x=10 y=20 arg=1",  // right
                       "kind=2 x=10 y=20 arg=2", "kind=3 x=10 y=20 arg=2",  // middle
                       "kind=4 x=10 y=20 arg=120", "kind=4 x=10 y=20 arg=-120",
                       "kind=7 x=10 y=20 arg=-120", "kind=7 x=10 y=20 arg=120",
                       "kind=1 x=319 y=239 arg=0",
                       "kind=5 x=0 y=0 arg=65", "kind=6 x=0 y=0 arg=65",
                       "kind=5 x=0 y=0 arg=293", "kind=6 x=0 y=0 arg=293",  // left arrow, extended
                       "kind=5 x=0 y=0 arg=269", "kind=6 x=0 y=0 arg=269",  // keypad enter, extended
                       "text \"\xc3\xa9\"",
                       "kind=5 x=0 y=0 arg=160", "kind=6 x=0 y=0 arg=160",  // shift, released on focus loss
                   }));
}

// Failures leave the window open and say why; the viewer then exits with 1.
TEST_F(ViewE2E, WrongFingerprintIsShown) {
  auto v = view::start(*x_, {"-addr", still_->addr(), "-fingerprint", std::string(64, 'a'), "-state-dir", state()},
                       tmp());
  ASSERT_TRUE(v);
  EXPECT_THAT(v->awaitTitle("disconnected: "), HasSubstr("host identity changed"));
  EXPECT_EQ(v->close(), 1);
  EXPECT_THAT(v->err(), HasSubstr("vl-view: disconnected: "));
}

TEST_F(ViewE2E, RefusedCodeIsShownAndF5DialsAgain) {
  const std::string code = wrongCode(*still_);
  auto v = view::start(*x_, viewArgs(*still_, {"-code", code, "-state-dir", state()}), tmp());
  ASSERT_TRUE(v);
  EXPECT_THAT(v->awaitTitle("disconnected: "), HasSubstr("refused"));
  EXPECT_EQ(still_->admission().value("event", ""), "denied");
  // F5 dials again, with the same (wrong) code.
  v->xdo({"windowfocus", "--sync", v->wid()});
  v->xdo({"key", "F5"});
  EXPECT_EQ(still_->admission().value("event", ""), "denied");
  v->awaitTitle("disconnected: ");
  EXPECT_EQ(v->close(), 1);
}

TEST_F(ViewE2E, ReconnectDialsAgainByItself) {
  const std::string code = wrongCode(*still_);
  auto v = view::start(*x_, viewArgs(*still_, {"-code", code, "-state-dir", state(), "-reconnect"}), tmp());
  ASSERT_TRUE(v);
  EXPECT_EQ(still_->admission().value("event", ""), "denied");
  EXPECT_EQ(still_->admission().value("event", ""), "denied") << "dialled again by itself";
  EXPECT_EQ(v->close(), 1);
}

TEST_F(ViewE2E, LostHostIsShown) {
  tempDir hostDir;
  auto h = host::start({"-scene", "static", "-size", fmt::format("{}x{}", W, H)}, hostDir.path());
  ASSERT_TRUE(h);
  auto v = view::start(*x_, viewArgs(*h, {"-code", h->pairCode(), "-state-dir", state()}), tmp());
  ASSERT_TRUE(v);
  v->awaitTitle("- connected");
  EXPECT_EQ(h->stop(), 0);
  const std::string t = v->awaitTitle("disconnected: ");
  EXPECT_THAT(t, HasSubstr(fmt::format(" {}x{} - disconnected: ", W, H)));
  EXPECT_THAT(t, HasSubstr("(F5 reconnects)"));
  EXPECT_EQ(v->close(), 1);
}

// Without -fingerprint the first host met is trusted and kept: the next dial is
// pinned to it, and another host at the same address is refused.
TEST_F(ViewE2E, FirstUseKeepsTheFingerprint) {
  auto first = view::start(*x_, {"-addr", still_->addr(), "-code", still_->pairCode(), "-state-dir", state()}, tmp());
  ASSERT_TRUE(first);
  first->awaitTitle("- connected");
  EXPECT_EQ(first->close(), 0);
  EXPECT_EQ(first->out(), fmt::format("vl-view: first connection to 127.0.0.1: its fingerprint {} is kept in "
                                      "{}/known_hosts.json\n",
                                      still_->fingerprint(), state()));
  // Paired on the first visit: no code this time, and nothing new to keep.
  auto again = view::start(*x_, {"-addr", still_->addr(), "-state-dir", state()}, tmp());
  ASSERT_TRUE(again);
  again->awaitTitle("- connected");
  EXPECT_EQ(again->close(), 0);
  EXPECT_EQ(again->out(), "");

  auto other = view::start(*x_, {"-addr", moving_->addr(), "-code", moving_->pairCode(), "-state-dir", state()}, tmp());
  ASSERT_TRUE(other);
  EXPECT_THAT(other->awaitTitle("disconnected: "), HasSubstr("host identity changed"));
  EXPECT_EQ(other->close(), 1);
}

// The PNG of vl-probe -save is the host's picture, markers and all.
TEST_F(ViewE2E, ProbeSaveWritesTheHostsPicture) {
  const std::string png = dir_.path() + "/last.png";
  auto c = Child::Start(VL_PROBE_BIN, {"-addr", still_->addr(), "-fingerprint", still_->fingerprint(), "-code",
                                       still_->pairCode(), "-frames", "1", "-save", png},
                        {"TMPDIR=" + tmp()});
  ASSERT_TRUE(c.ok());
  auto err = (*c)->ErrRest(patience);
  EXPECT_EQ((*c)->Wait(patience), 0);
  EXPECT_EQ(err.value_or(""), fmt::format("vl-probe: saved the last picture ({}x{}) to {}\n", W, H, png));

  FILE* fp = std::fopen(png.c_str(), "rb");
  ASSERT_TRUE(fp);
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_file(ctx, fp);
  spng_ihdr ihdr{};
  ASSERT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  size_t n = 0;
  ASSERT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &n), 0);
  std::vector<uint8_t> rgba(n);
  ASSERT_EQ(spng_decode_image(ctx, rgba.data(), n, SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(ctx);
  std::fclose(fp);
  ASSERT_EQ(int(ihdr.width), W);
  ASSERT_EQ(int(ihdr.height), H);
  tile::Frame f(W, H);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    f.Pix[i] = rgba[i + 2];
    f.Pix[i + 1] = rgba[i + 1];
    f.Pix[i + 2] = rgba[i];
    f.Pix[i + 3] = 255;
  }
  EXPECT_FALSE(synth::VerifyMarkers(f));
  EXPECT_EQ(rgbOf(f).rgb, scenePictures(synth::Scene::Static, 1)[0].rgb);
}

}  // namespace
}  // namespace vl::e2e
