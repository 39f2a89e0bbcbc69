// vl-view against the real vl-host, each suite on a private Xvfb display: the
// window's pixels are read back with xwd and compared with the synthetic scene the
// host paints, input is typed and clicked into the window with xdotool and read back
// from the host's log of test-mode input.
#include <signal.h>
#include <spng.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "child.h"
#include "glyphs.h"
#include "synth/synth.h"
#include "testhost.h"
#include "testsupport/xselection.h"
#include "testsupport/xvfb.h"
#include "viewlib.h"
#include "xwd.h"

namespace vl::e2e {
namespace {

using json = nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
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
    return exited();
  }
  // Waits for the viewer to end by itself; the exit code, and what it wrote.
  int exited() {
    auto out = c_->OutRest(patience);
    auto err = c_->ErrRest(patience);
    if (out) out_ = *out;
    if (err) err_ = *err;
    return c_->Wait(patience).value_or(-1);
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  const std::string& display() const { return display_; }

  // Where the window's inside is on the screen, and its size.
  struct geometry {
    int x = 0, y = 0, w = 0, h = 0;
  };
  geometry where() {
    geometry g;
    const std::string info = xtool(display_, "/usr/bin/xwininfo", {"-id", wid_}).out;
    auto field = [&](const std::string& name) {
      const size_t at = info.find(name);
      return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + name.size());
    };
    g.x = field("Absolute upper-left X:");
    g.y = field("Absolute upper-left Y:");
    g.w = field("Width:");
    g.h = field("Height:");
    return g;
  }
  // Waits until the window's geometry satisfies pred; the last one seen.
  geometry awaitWhere(const std::function<bool(const geometry&)>& pred, const std::string& what) {
    const TimePoint until = Clock::now() + patience;
    geometry g;
    while (Clock::now() < until) {
      g = where();
      if (pred(g)) return g;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the window never got " << what << "; it is " << g.w << "x" << g.h << " at " << g.x << ","
                  << g.y;
    return g;
  }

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

// The numbers of a CARDINAL property of a window ("root" for the screen's root),
// as xprop reads them; empty when it has none.
std::vector<int> cardinals(const std::string& display, const std::string& window, const std::string& prop) {
  std::vector<std::string> args{window == "root" ? "-root" : "-id"};
  if (window != "root") args.push_back(window);
  args.push_back(prop);
  const std::string out = xtool(display, "/usr/bin/xprop", args).out;
  std::vector<int> v;
  const size_t eq = out.find(" = ");
  if (eq == std::string::npos) return v;
  for (const char* p = out.c_str() + eq + 3; *p;) {
    char* end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (end == p) break;
    v.push_back(static_cast<int>(n));
    p = end;
    while (*p == ',' || *p == ' ') p++;
  }
  return v;
}

// A window manager on a test's own display (jwm: frames, a panel at the bottom, full
// screen), ready once it announces itself on the root window.
class windowManager {
 public:
  static std::unique_ptr<windowManager> start(const testsupport::Xvfb& x, const std::string& home) {
    auto c = Child::Start("/usr/bin/jwm", {}, {x.env(), "HOME=" + home});
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return nullptr;
    }
    auto wm = std::unique_ptr<windowManager>(new windowManager(std::move(*c)));
    const TimePoint until = Clock::now() + patience;
    while (Clock::now() < until) {
      if (cardinals(x.display(), "root", "_NET_WORKAREA").size() >= 4) return wm;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the window manager did not start";
    return nullptr;
  }
  ~windowManager() {
    (void)c_->Signal(SIGTERM);
    (void)c_->Wait(patience);
  }

 private:
  explicit windowManager(std::unique_ptr<Child> c) : c_(std::move(c)) {}
  std::unique_ptr<Child> c_;
};

// What a window manager sends when the person clicks a window's close button.
void askToClose(const std::string& display, const std::string& wid) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = std::stoul(wid);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
}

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

// The viewer's keyboard layout, set before it starts or switched while it runs:
// letters and digits reach the host as keys standing for the character the key
// types here, other characters as the text they typed, keys without a character
// by their place. The keys are pressed by their keycode, as a person presses them.
TEST_F(ViewE2E, KeysFollowTheViewersLayout) {
  auto setLayout = [&](const std::string& layout) {
    toolRun r = xtool(x_->display(), "/usr/bin/setxkbmap", {"-layout", layout});
    ASSERT_EQ(r.code, 0) << r.err;
  };
  // Keycodes of the evdev keyboard: AD06 (y on us, z on de), AB01, AD11 (a dead
  // circumflex on fr, which the space after it completes), the space bar, AE11,
  // AB10, AC10, AD01, AC01, AD02, AE01.
  const std::vector<std::string> keys = {"29", "52", "34", "65", "20", "61", "47", "24", "38", "25", "10"};
  const struct {
    const char* layout;
    bool switched;
    std::vector<std::string> want;
  } cases[] = {
      {"us", false, {"key 89", "key 90", "text \"[\"", "key 32", "text \"-\"", "text \"/\"", "text \";\"", "key 81",
                     "key 65", "key 87", "key 49"}},
      {"de", true, {"key 90", "key 89", "text \"\xc3\xbc\"", "key 32", "text \"\xc3\x9f\"", "text \"-\"",
                    "text \"\xc3\xb6\"", "key 81", "key 65", "key 87", "key 49"}},
      {"fr", true, {"key 89", "key 87", "text \"^\"", "text \")\"", "text \"!\"", "key 77", "key 65",
                    "key 81", "key 90", "text \"&\""}},
      {"de", false, {"key 90", "key 89", "text \"\xc3\xbc\"", "key 32", "text \"\xc3\x9f\"", "text \"-\"",
                     "text \"\xc3\xb6\"", "key 81", "key 65", "key 87", "key 49"}},
  };
  for (const auto& c : cases) {
    if (!c.switched) setLayout(c.layout);
    auto v = view::start(*x_, viewArgs(*still_, {"-code", still_->pairCode(), "-state-dir", state()}), tmp());
    ASSERT_TRUE(v);
    v->awaitTitle("- connected");
    const std::string viewer = still_->admission().value("addr", "");
    if (c.switched) setLayout(c.layout);
    v->xdo({"windowfocus", "--sync", v->wid()});
    for (const std::string& k : keys) {
      v->xdo({"key", k});
      std::this_thread::sleep_for(50ms);  // each key its own press, in order
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(v->close(), 0) << v->err();
    std::vector<std::string> got;
    for (const std::string& l : still_->loggedInputs(viewer)) {
      // Key downs by their code, texts as they are; key ups and op ids aside.
      if (l.starts_with("input op=") && l.find("kind=5 ") != std::string::npos) {
        got.push_back("key " + l.substr(l.find("arg=") + 4));
      } else if (l.starts_with("text ")) {
        got.push_back(l);
      }
    }
    EXPECT_EQ(got, c.want) << c.layout << (c.switched ? ", switched while running" : ", set before");
  }
  setLayout("us");
}

// Text copied on either side can be pasted on the other: the host's (here put on
// its test-mode clipboard by the controller) lands on the viewer's X clipboard,
// where another client reads it; the viewer's goes to the host when another client
// takes the clipboard from the viewer's window, and when it is copied elsewhere
// and the window then gains the focus. Neither comes back, and a text over the
// limit is refused where it was copied, with a message.
TEST_F(ViewE2E, ClipboardCrossesBothWays) {
  auto other = testsupport::XSelection::Open(x_->display());
  ASSERT_TRUE(other.ok()) << other.error().message();
  testsupport::XSelection& sel = **other;
  auto v = view::start(*x_, viewArgs(*still_, {"-code", still_->pairCode(), "-state-dir", state()}), tmp());
  ASSERT_TRUE(v);
  v->awaitTitle("- connected");
  const std::string viewer = still_->admission().value("addr", "");

  // The host's text, larger than one piece.
  std::string fromHost = "from the host \xC3\xA9\n";
  for (int i = 0; fromHost.size() < 40000; i++) fromHost += std::to_string(i) + (i % 20 ? " " : "\n");
  EXPECT_EQ(still_->command({{"cmd", "clipboard"}, {"text", fromHost}}).value("event", ""), "ack");
  std::string seenByOthers;
  for (const TimePoint until = Clock::now() + patience; Clock::now() < until;) {
    auto got = sel.Read("UTF8_STRING", 2s);
    if (got.ok() && got->bytes == fromHost) {
      seenByOthers = got->bytes;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seenByOthers == fromHost) << "the viewer's display never offered the host's text";

  // Another client takes the clipboard from the viewer's window.
  ASSERT_FALSE(sel.Own("copied by the viewer \xC3\xBC"));
  EXPECT_TRUE(still_->awaitLog("TEST CLIPBOARD: 23 bytes \"copied by the viewer \xC3\xBC\"", patience));

  // Copied while another window has the focus, sent when the viewer's gets it back.
  auto xlogo = Child::Start("/usr/bin/xlogo", {}, {x_->env()});
  ASSERT_TRUE(xlogo.ok());
  toolRun found = xtool(x_->display(), "/usr/bin/xdotool", {"search", "--sync", "--class", "xlogo"});
  const std::string otherWid = found.out.substr(0, found.out.find('\n'));
  ASSERT_FALSE(otherWid.empty());
  v->xdo({"windowfocus", "--sync", otherWid});
  ASSERT_FALSE(sel.Own("second\r\ncopy"));
  v->xdo({"windowfocus", "--sync", v->wid()});
  EXPECT_TRUE(still_->awaitLog("TEST CLIPBOARD: 11 bytes \"second\\ncopy\"", patience));

  v->xdo({"windowfocus", "--sync", otherWid});
  ASSERT_FALSE(sel.Own(std::string(1048577, 'w')));
  v->xdo({"windowfocus", "--sync", v->wid()});
  v->xdo({"windowfocus", "--sync", otherWid});
  std::this_thread::sleep_for(300ms);  // the last offer is made before the window closes
  EXPECT_EQ(v->close(), 0) << v->err();
  EXPECT_THAT(v->err(), HasSubstr("vl-view: clipboard not sent: clipboard: a text of 1048577 bytes is over the "
                                  "1 MiB limit (1048576 bytes)\n"));
  // What the host's clipboard took in this session, once each: the controller's
  // text came back from nowhere.
  std::vector<std::string> took = still_->loggedInputs(viewer, "TEST CLIPBOARD: ");
  ASSERT_EQ(took.size(), 3u);
  EXPECT_TRUE(took[0].starts_with(fmt::format("{} bytes \"from the host \xC3\xA9\\n", fromHost.size())));
  EXPECT_EQ(took[1], "23 bytes \"copied by the viewer \xC3\xBC\"");
  EXPECT_EQ(took[2], "11 bytes \"second\\ncopy\"");
}

// The real host's desktop clipboard (its own X display), through vl-view on the
// suite's display: a text copied on the host's display reaches the viewer's, and
// one copied on the viewer's display becomes the host display's CLIPBOARD, which
// vl-host then serves to the clients there.
TEST_F(ViewE2E, RealHostSharesItsDisplaysClipboard) {
  testsupport::Xvfb::Options o;
  o.screens = {{W, H, 24}};
  auto hostX = testsupport::Xvfb::Start(o);
  ASSERT_TRUE(hostX.ok()) << hostX.error().message();
  const std::string hostState = dir_.sub("realhost");
  auto h = Child::Start(VL_HOST_BIN, {"-listen", "127.0.0.1:0", "-state-dir", hostState},
                        {(*hostX)->env(), "TMPDIR=" + tmp()});
  ASSERT_TRUE(h.ok()) << h.error().message();
  auto event = [&](const std::string& name) -> json {
    for (;;) {
      auto l = (*h)->OutLine(patience);
      if (!l) {
        ADD_FAILURE() << "no " << name << " event: " << l.error().message();
        return json::object();
      }
      json e = json::parse(*l, nullptr, false);
      if (e.value("event", "") == name) return e;
    }
  };
  json ready = event("ready");
  ASSERT_FALSE((*h)->Write("{\"cmd\":\"status\"}\n{\"cmd\":\"pair\"}\n"));
  EXPECT_EQ(event("status").value("clipboard", ""), "both");
  const std::string code = event("pairing").value("code", "");
  auto onHost = testsupport::XSelection::Open((*hostX)->display());
  auto onViewer = testsupport::XSelection::Open(x_->display());
  ASSERT_TRUE(onHost.ok() && onViewer.ok());

  auto v = view::start(*x_,
                       {"-addr", ready.value("listen", ""), "-fingerprint", ready.value("identity", ""), "-code", code,
                        "-state-dir", state()},
                       tmp());
  ASSERT_TRUE(v);
  v->awaitTitle("- connected");
  // Read until it says want, or patience runs out; what it said last.
  auto awaitText = [](testsupport::XSelection& sel, const std::string& want) {
    std::string last;
    for (const TimePoint until = Clock::now() + patience; Clock::now() < until;) {
      auto got = sel.Read("UTF8_STRING", 2s);
      if (got.ok()) last = got->bytes;
      if (last == want) break;
      std::this_thread::sleep_for(50ms);
    }
    return last;
  };
  ASSERT_FALSE((*onHost)->Own("copied on the host\r\n\xE2\x82\xAC"));
  EXPECT_EQ(awaitText(**onViewer, "copied on the host\n\xE2\x82\xAC"), "copied on the host\n\xE2\x82\xAC");
  // The viewer's window owns its display's clipboard now; taking it from there
  // is a change the viewer reports.
  ASSERT_FALSE((*onViewer)->Own("copied on the viewer"));
  EXPECT_EQ(awaitText(**onHost, "copied on the viewer"), "copied on the viewer");
  EXPECT_EQ(v->close(), 0) << v->err();
  ASSERT_FALSE((*h)->Write("{\"cmd\":\"stop\"}\n"));
  EXPECT_EQ((*h)->Wait(patience), 0);
}

// Failures leave the window open and say why; the viewer then exits with 1.
TEST_F(ViewE2E, WrongFingerprintIsShown) {
  auto v = view::start(*x_, {"-addr", still_->addr(), "-fingerprint", std::string(64, 'a'), "-state-dir", state()},
                       tmp());
  ASSERT_TRUE(v);
  EXPECT_THAT(v->awaitTitle("disconnected: "),
              HasSubstr("disconnected: the host presents another fingerprint than -fingerprint (F5 reconnects)"));
  EXPECT_EQ(v->close(), 1);
  EXPECT_THAT(v->err(), HasSubstr("vl-view: the host at " + still_->addr() + " presents the fingerprint " +
                                  still_->fingerprint() + "\nvl-view: not the one -fingerprint gives: " +
                                  std::string(64, 'a') + "\n"));
}

TEST_F(ViewE2E, RefusedCodeIsShownAndF5DialsAgain) {
  const std::string code = wrongCode(*still_);
  auto v = view::start(*x_, viewArgs(*still_, {"-code", code, "-state-dir", state()}), tmp());
  ASSERT_TRUE(v);
  EXPECT_THAT(v->awaitTitle("disconnected: "), HasSubstr("disconnected: wrong pairing code (F5 reconnects)"));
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
  EXPECT_THAT(v->awaitTitle("reconnecting at "),
              MatchesRegex(".* - disconnected: wrong pairing code - reconnecting at [0-9]{2}:[0-9]{2}:[0-9]{2} "
                           "\\(F5 now\\)"));
  EXPECT_EQ(v->close(), 1);
}

// Two viewers set to dial again by themselves would take the session from each
// other in turn for as long as both run: the one replaced waits for its person,
// whose F5 takes the session back.
TEST_F(ViewE2E, AViewerReplacedByAnotherWaitsForThePerson) {
  auto first = view::start(
      *x_, viewArgs(*still_, {"-code", still_->pairCode(), "-state-dir", dir_.sub("first"), "-reconnect"}), tmp());
  ASSERT_TRUE(first);
  first->awaitTitle("- connected");
  auto second = view::start(
      *x_, viewArgs(*still_, {"-code", still_->pairCode(), "-state-dir", dir_.sub("second"), "-reconnect"}), tmp());
  ASSERT_TRUE(second);
  second->awaitTitle("- connected");
  EXPECT_THAT(first->awaitTitle("disconnected: "),
              EndsWith("- disconnected: replaced by a new viewer (F5 takes the session back)"));

  first->xdo({"windowfocus", "--sync", first->wid()});
  first->xdo({"key", "F5"});
  first->awaitTitle("- connected");
  EXPECT_THAT(second->awaitTitle("disconnected: "),
              EndsWith("- disconnected: replaced by a new viewer (F5 takes the session back)"));
  EXPECT_EQ(first->close(), 0);
  EXPECT_EQ(second->close(), 1);
}

// Nothing to show the window on: one line and exit 1, before the viewer makes an
// identity or dials (a dial would keep a host's fingerprint no person saw). Both
// with no display named at all and with SDL left to fall back to drawing into
// memory.
TEST_F(ViewE2E, WithoutADisplayItEndsBeforeDialling) {
  struct {
    std::string name;
    std::vector<std::string> env;
  } cases[] = {
      {"nothing named", {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR="}},
      {"no compositor in the runtime directory", {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=" + tmp()}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stateDir = dir_.path() + "/never-" + std::to_string(&c - cases);
    c.env.push_back("LSAN_OPTIONS=detect_leaks=0");
    auto ch = Child::Start(VL_VIEW_BIN, viewArgs(*still_, {"-code", "123456", "-state-dir", stateDir}), c.env);
    ASSERT_TRUE(ch.ok()) << ch.error().message();
    auto out = (*ch)->OutRest(patience);
    auto err = (*ch)->ErrRest(patience);
    EXPECT_EQ((*ch)->Wait(patience).value_or(-1), 1);
    EXPECT_EQ(out.value_or("?"), "");
    EXPECT_EQ(err.value_or("?"), "vl-view: no display to open the window on (is DISPLAY set?)\n");
    EXPECT_FALSE(std::filesystem::exists(stateDir)) << "made an identity, so it could have dialled";
  }
}

// Under a window manager with a panel: a picture the size of the screen opens
// scaled into the usable area, frame included, and Ctrl+Alt+Enter (which the host
// never receives) toggles full screen, where F11 goes to the host.
TEST_F(ViewE2E, TheWindowFitsTheUsableAreaAndCtrlAltEnterGoesFullScreen) {
  testsupport::Xvfb::Options xo;
  xo.screens = {{640, 480, 24}};
  auto own = testsupport::Xvfb::Start(xo);
  ASSERT_TRUE(own.ok()) << own.error().message();
  const std::string display = (*own)->display();
  auto wm = windowManager::start(**own, tmp());
  ASSERT_TRUE(wm);
  tempDir hostDir;
  auto h = host::start({"-scene", "static", "-size", "640x480"}, hostDir.path());
  ASSERT_TRUE(h);
  auto v = view::start(**own, viewArgs(*h, {"-code", h->pairCode(), "-state-dir", state()}), tmp());
  ASSERT_TRUE(v);
  v->awaitTitle("- connected");
  const std::string viewer = h->admission().value("addr", "");

  const std::vector<int> area = cardinals(display, "root", "_NET_WORKAREA");  // x, y, w, h, ...
  ASSERT_GE(area.size(), 4u);
  ASSERT_LT(area[3], 480) << "the panel takes a part of the screen";
  std::vector<int> f;  // left, right, top, bottom
  for (const TimePoint until = Clock::now() + patience; f.size() < 4 && Clock::now() < until;) {
    f = cardinals(display, v->wid(), "_NET_FRAME_EXTENTS");
    if (f.size() < 4) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(f.size(), 4u) << "the window manager framed no window";
  const view::geometry fitted = v->awaitWhere(
      [&](const view::geometry& g) { return g.h == area[3] - f[2] - f[3]; }, "the usable area's height");
  EXPECT_GE(fitted.x - f[0], area[0]);
  EXPECT_GE(fitted.y - f[2], area[1]);
  EXPECT_LE(fitted.x + fitted.w + f[1], area[0] + area[2]);
  EXPECT_LE(fitted.y + fitted.h + f[3], area[1] + area[3]);
  EXPECT_NEAR(fitted.w * 480.0 / 640.0, fitted.h, 1.0) << "the picture's shape";

  auto fullScreen = [&] {
    return xtool(display, "/usr/bin/xprop", {"-id", v->wid(), "_NET_WM_STATE"}).out.find("_NET_WM_STATE_FULLSCREEN") !=
           std::string::npos;
  };
  v->xdo({"windowfocus", "--sync", v->wid()});
  v->xdo({"key", "ctrl+alt+Return"});
  v->awaitWhere([](const view::geometry& g) { return g.x == 0 && g.y == 0 && g.w == 640 && g.h == 480; },
                "the whole screen");
  EXPECT_TRUE(fullScreen());
  v->xdo({"key", "F11"});
  EXPECT_TRUE(h->awaitLog("kind=5 x=0 y=0 arg=122", patience)) << "F11 belongs to the host";
  v->xdo({"key", "ctrl+alt+KP_Enter"});
  v->awaitWhere([&](const view::geometry& g) { return g.w == fitted.w && g.h == fitted.h; }, "its size back");
  EXPECT_FALSE(fullScreen());
  EXPECT_EQ(v->close(), 0);
  const std::vector<std::string> inputs = h->loggedInputs(viewer);
  EXPECT_THAT(inputs, ::testing::Contains(EndsWith(" kind=6 x=0 y=0 arg=122")));
  EXPECT_THAT(inputs, ::testing::Each(::testing::Not(EndsWith(" arg=13")))) << "Enter reached the host";
  EXPECT_THAT(inputs, ::testing::Each(::testing::Not(EndsWith(" arg=269")))) << "keypad Enter reached the host";
  EXPECT_EQ(h->stop(), 0);
}

// A window closed from outside ends the viewer as a close by the person does: the
// window manager's close request (its close button), and the window destroyed by
// another client, which Xlib would otherwise answer by ending the process over the
// errors about the missing window.
TEST_F(ViewE2E, AWindowClosedFromOutsideEndsTheSessionCleanly) {
  struct {
    std::string name;
    std::function<void(view&)> close;
  } cases[] = {
      {"close request", [](view& v) { askToClose(v.display(), v.wid()); }},
      {"destroyed", [](view& v) { v.xdo({"windowclose", v.wid()}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = view::start(*x_, viewArgs(*still_, {"-code", still_->pairCode(), "-state-dir", dir_.sub(c.name)}), tmp());
    ASSERT_TRUE(v);
    v->awaitTitle("- connected");
    const std::string viewer = still_->admission().value("addr", "");
    c.close(*v);
    EXPECT_EQ(v->exited(), 0);
    EXPECT_THAT(v->err(), ::testing::Not(HasSubstr("X Error")));
    json gone = still_->await([](const json& e) { return e.value("event", "") == "disconnected"; });
    EXPECT_EQ(gone.value("addr", ""), viewer);
    EXPECT_EQ(gone.value("reason", ""), "closed");
  }
}

// A viewer whose display goes away (its X server ended) lets go of the keys it
// holds on the host and closes the session before it ends, rather than leave them
// pressed until the host's own timeouts.
TEST_F(ViewE2E, LosingItsDisplayLetsGoOfHeldKeysAndClosesTheSession) {
  auto own = testsupport::Xvfb::Start();
  ASSERT_TRUE(own.ok()) << own.error().message();
  auto v = view::start(**own, viewArgs(*still_, {"-code", still_->pairCode(), "-state-dir", state()}), tmp());
  ASSERT_TRUE(v);
  v->awaitTitle("- connected");
  json connected = still_->admission();
  ASSERT_EQ(connected.value("event", ""), "connected");
  const std::string viewer = connected.value("addr", "");
  v->xdo({"windowfocus", "--sync", v->wid()});
  v->xdo({"keydown", "shift"});
  ASSERT_TRUE(still_->awaitLog("kind=5 x=0 y=0 arg=160", patience));
  (*own)->Signal(SIGKILL);
  EXPECT_EQ(v->exited(), 1);
  EXPECT_EQ(v->err(), "vl-view: lost the display; let go of what was held on the host and closed the session\n");

  const std::vector<std::string> inputs = still_->loggedInputs(viewer);
  ASSERT_EQ(inputs.size(), 2u) << ::testing::PrintToString(inputs);
  EXPECT_THAT(inputs[0], EndsWith(" kind=5 x=0 y=0 arg=160"));
  EXPECT_THAT(inputs[1], EndsWith(" kind=6 x=0 y=0 arg=160"));
  EXPECT_THAT(inputs[1], ::testing::Not(StartsWith("input op=0 "))) << "the viewer let go, not the host";
  json gone = still_->await([](const json& e) { return e.value("event", "") == "disconnected"; });
  EXPECT_EQ(gone.value("addr", ""), viewer);
  EXPECT_EQ(gone.value("reason", ""), "closed");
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

  // The window too: the last picture dimmed, and what the title says written over
  // it.
  const std::vector<rgbImage> scene = scenePictures(synth::Scene::Static, 1);
  ASSERT_EQ(scene.size(), 1u);
  const size_t from = t.find("disconnected: "), to = t.rfind(" (F5 reconnects)");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos && to > from) << t;
  const std::string said = t.substr(from, to - from) + "\nF5 reconnects";
  const viewcli::textImage text = viewcli::renderText(said, viewcli::textScale(W, H), W - 32);
  ASSERT_GT(text.w, 0);
  const int tx = (W - text.w) / 2, ty = (H - text.h) / 2;
  // The first pixel that differs from that, or none.
  auto mismatch = [&](const rgbImage& img) -> std::string {
    if (img.w != W || img.h != H) return fmt::format("a {}x{} window", img.w, img.h);
    for (int y = 0; y < H; y++) {
      for (int x = 0; x < W; x++) {
        const uint8_t* got = &img.rgb[(size_t(y) * W + x) * 3];
        const uint8_t* was = &scene[0].rgb[(size_t(y) * W + x) * 3];
        int want[3];
        for (int c = 0; c < 3; c++) want[c] = was[c] * (255 - 150) / 255;
        if (x >= tx && x < tx + text.w && y >= ty && y < ty + text.h) {
          const uint8_t* t = &text.bgra[(size_t(y - ty) * text.w + (x - tx)) * 4];
          if (t[3] == 255) want[0] = t[2], want[1] = t[1], want[2] = t[0];
        }
        for (int c = 0; c < 3; c++) {
          if (std::abs(got[c] - want[c]) > 2) {
            return fmt::format("pixel {},{} is {},{},{}, not {},{},{}", x, y, got[0], got[1], got[2], want[0], want[1],
                               want[2]);
          }
        }
      }
    }
    return "";
  };
  std::string why = "no picture";
  for (const TimePoint until = Clock::now() + patience; Clock::now() < until;) {
    if (auto img = v->capture()) why = mismatch(*img);
    if (why.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(why, "") << "the window does not show the dimmed picture with \"" << said << "\" over it";
  EXPECT_EQ(v->close(), 1);
}

// Without -fingerprint the first host met is trusted and kept by host and port:
// the next dial is checked against it, and a second host on the same machine, on
// another port, is a host of its own.
TEST_F(ViewE2E, FirstUseKeepsTheFingerprintOfEachHostAndPort) {
  auto first = view::start(*x_, {"-addr", still_->addr(), "-code", still_->pairCode(), "-state-dir", state()}, tmp());
  ASSERT_TRUE(first);
  first->awaitTitle("- connected");
  EXPECT_EQ(first->close(), 0);
  EXPECT_EQ(first->out(), fmt::format("vl-view: first connection to {}: its fingerprint {} is kept in "
                                      "{}/known_hosts.json\n",
                                      still_->addr(), still_->fingerprint(), state()));
  // Paired on the first visit: no code this time, and nothing new to keep.
  auto again = view::start(*x_, {"-addr", still_->addr(), "-state-dir", state()}, tmp());
  ASSERT_TRUE(again);
  again->awaitTitle("- connected");
  EXPECT_EQ(again->close(), 0);
  EXPECT_EQ(again->out(), "");

  auto other = view::start(*x_, {"-addr", moving_->addr(), "-code", moving_->pairCode(), "-state-dir", state()}, tmp());
  ASSERT_TRUE(other);
  other->awaitTitle("- connected");
  EXPECT_EQ(other->close(), 0);
  EXPECT_THAT(other->out(), HasSubstr("first connection to " + moving_->addr()));
  auto known = json::parse(std::ifstream(state() + "/known_hosts.json"), nullptr, false);
  EXPECT_EQ(known, json({{still_->addr(), still_->fingerprint()}, {moving_->addr(), moving_->fingerprint()}}));
}

// A host whose identity changed is refused with both fingerprints shown; the person
// accepts the new one in the window (A, then Y) or with -fingerprint, and from then
// on a plain dial gets through.
TEST_F(ViewE2E, AChangedHostIdentityIsShownAndAccepted) {
  tempDir hostDir;
  const std::vector<std::string> scene{"-scene", "static", "-size", fmt::format("{}x{}", W, H)};
  auto h1 = host::start(scene, hostDir.sub("h1"));
  ASSERT_TRUE(h1);
  const std::string addr = h1->addr();
  auto plain = [&](host& h, bool code) {
    std::vector<std::string> args{"-addr", addr, "-state-dir", state()};
    if (code) {
      args.push_back("-code");
      args.push_back(h.pairCode());
    }
    return view::start(*x_, args, tmp());
  };
  auto v = plain(*h1, true);
  ASSERT_TRUE(v);
  v->awaitTitle("- connected");
  EXPECT_EQ(v->close(), 0);
  EXPECT_EQ(h1->stop(), 0);

  // Another host (another identity) on the same port.
  std::vector<std::string> sameAddr = scene;
  sameAddr.insert(sameAddr.end(), {"-listen", addr});
  auto h2 = host::start(sameAddr, hostDir.sub("h2"));
  ASSERT_TRUE(h2);
  v = plain(*h2, true);
  ASSERT_TRUE(v);
  EXPECT_THAT(v->awaitTitle("disconnected: "),
              HasSubstr(" - disconnected: the host's identity changed: press A to review it (F5 reconnects)"));
  v->xdo({"windowfocus", "--sync", v->wid()});
  v->xdo({"key", "a"});
  const std::string question = fmt::format("vl-view: accept {} as the fingerprint of {}? Y accepts, any other key keeps it refused",
                                           h2->fingerprint(), addr);
  EXPECT_EQ(v->awaitTitle("? Y accepts"), question);
  v->xdo({"key", "n"});
  v->awaitTitle("disconnected: the host's identity changed");
  v->xdo({"key", "a"});
  v->awaitTitle("? Y accepts");
  v->xdo({"key", "y"});
  v->awaitTitle("- connected");
  EXPECT_EQ(v->close(), 0);
  EXPECT_THAT(v->err(), HasSubstr(fmt::format("vl-view: the host at {} presents the fingerprint {}\n"
                                              "vl-view: but this viewer keeps {} for it\n",
                                              addr, h2->fingerprint(), h1->fingerprint())));
  EXPECT_THAT(v->out(), HasSubstr(fmt::format("vl-view: {} is now known by the fingerprint {} (it was {})", addr,
                                              h2->fingerprint(), h1->fingerprint())));
  EXPECT_EQ(h2->stop(), 0);

  // Once more, accepted with -fingerprint this time.
  auto h3 = host::start(sameAddr, hostDir.sub("h3"));
  ASSERT_TRUE(h3);
  v = plain(*h3, false);
  ASSERT_TRUE(v);
  v->awaitTitle("disconnected: the host's identity changed");
  EXPECT_EQ(v->close(), 1);
  EXPECT_THAT(v->err(), HasSubstr(fmt::format("vl-view: the host at {} presents the fingerprint {}\n"
                                              "vl-view: but this viewer keeps {} for it\n",
                                              addr, h3->fingerprint(), h2->fingerprint())));
  v = view::start(*x_, {"-addr", addr, "-state-dir", state(), "-fingerprint", h3->fingerprint(), "-code", h3->pairCode()},
                  tmp());
  ASSERT_TRUE(v);
  v->awaitTitle("- connected");
  EXPECT_EQ(v->close(), 0);
  v = plain(*h3, false);
  ASSERT_TRUE(v);
  v->awaitTitle("- connected");
  EXPECT_EQ(v->close(), 0) << v->err();
  EXPECT_EQ(h3->stop(), 0);
}

// A damaged record of known hosts is moved aside with a word, and a host met after
// it waits for the person's acceptance instead of being trusted at first sight.
TEST_F(ViewE2E, DamagedKnownHostsAreSetAsideAndAHostWaitsForAcceptance) {
  {
    std::ofstream(state() + "/known_hosts.json") << "{\"127.0.0.1:1\": ";
  }
  auto v = view::start(*x_, {"-addr", still_->addr(), "-code", still_->pairCode(), "-state-dir", state()}, tmp());
  ASSERT_TRUE(v);
  v->awaitTitle("disconnected: the host's identity cannot be checked (the known hosts were damaged): press A");
  v->xdo({"windowfocus", "--sync", v->wid()});
  v->xdo({"key", "a"});
  v->awaitTitle("? Y accepts");
  v->xdo({"key", "y"});
  v->awaitTitle("- connected");
  EXPECT_EQ(v->close(), 0);
  std::string moved;
  for (const auto& e : std::filesystem::directory_iterator(state())) {
    if (e.path().filename().string().starts_with("known_hosts.json.corrupt-")) moved = e.path().string();
  }
  ASSERT_FALSE(moved.empty());
  EXPECT_THAT(v->err(), StartsWith("vl-view: the known hosts were damaged and moved to " + moved + "; "));
  EXPECT_THAT(v->err(), HasSubstr("vl-view: the known hosts were damaged and moved to " + moved +
                                  ", so it cannot be checked\n"));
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
