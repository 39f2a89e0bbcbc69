// The real vl-host, not in test mode, sharing a private Xvfb display, checked by
// vl-probe with -input: the picture the probe receives is the display's, and the
// probe's inputs reach the test window on it as X events.
//
// GoogleTest before Xlib, whose macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <gnutls/crypto.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/sys.h"
#include "child.h"
#include "testsupport/xvfb.h"
#include "testsupport/xwindow.h"

namespace vl::e2e {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr Duration patience = 30s;
constexpr int screenW = 640, screenH = 480;

// The SHA-256 of the root window's pixels as a frame holds them (B, G, R and the
// fourth byte of each 32-bit pixel), read with plain XGetImage.
std::string rootDigest(::Display* d) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, screenW, screenH, AllPlanes, ZPixmap);
  if (!img) return "";
  std::vector<uint8_t> pix;
  for (int y = 0; y < screenH; y++) {
    const auto* row = reinterpret_cast<const uint8_t*>(img->data) + static_cast<size_t>(y) * img->bytes_per_line;
    pix.insert(pix.end(), row, row + screenW * 4);
  }
  XDestroyImage(img);
  uint8_t sum[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, pix.data(), pix.size(), sum);
  std::string hex;
  for (uint8_t b : sum) hex += fmt::format("{:02x}", b);
  return hex;
}

class X11E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::Xvfb::Options o;
    o.screens = {{screenW, screenH, 24}};
    auto x = testsupport::Xvfb::Start(o);
    ASSERT_TRUE(x.ok()) << x.error().message();
    server_ = std::move(*x);
    auto d = sys::MakeTempDir("vl-x11-e2e-");
    ASSERT_TRUE(d.ok()) << d.error().message();
    tmp_ = *d;
  }
  void TearDown() override {
    if (!tmp_.empty()) (void)sys::RemoveAll(tmp_);
  }

  std::unique_ptr<testsupport::Xvfb> server_;
  std::string tmp_;
};

TEST_F(X11E2E, ProbeSeesTheDisplayAndItsInputsArrive) {
  auto win = testsupport::XWindow::Open(server_->display(), 0, 0, 0, screenW, screenH,
                                        testsupport::DistinctPixels(screenW, screenH, 5));
  ASSERT_TRUE(win.ok()) << win.error().message();
  testsupport::XWindow& w = **win;
  const std::string want = rootDigest(w.dpy());
  ASSERT_FALSE(want.empty());

  fs::create_directories(tmp_ + "/host");
  fs::create_directories(tmp_ + "/probe");
  auto h = Child::Start(VL_HOST_BIN, {"-listen", "127.0.0.1:0", "-state-dir", tmp_ + "/host"},
                        {server_->env(), "TMPDIR=" + tmp_});
  ASSERT_TRUE(h.ok()) << h.error().message();
  auto nextEvent = [&]() -> json {
    auto l = (*h)->OutLine(patience);
    if (!l) {
      std::string err = (*h)->ErrRest(1s).value_or("");
      ADD_FAILURE() << "no event: " << l.error().message() << "\n" << err;
      return json::object();
    }
    return json::parse(*l);
  };
  json ready = nextEvent();
  ASSERT_EQ(ready.value("event", ""), "ready") << ready;
  EXPECT_EQ(ready["display"], "screen");
  EXPECT_EQ(ready["width"], screenW);
  EXPECT_EQ(ready["height"], screenH);
  EXPECT_GT(ready.value("dpi", 0), 0);
  ASSERT_FALSE((*h)->Write(R"({"cmd":"pair","id":"p"})"
                           "\n"));
  json pairing = nextEvent();
  ASSERT_EQ(pairing.value("event", ""), "pairing") << pairing;

  auto p = Child::Start(VL_PROBE_BIN,
                        {"-addr", ready["listen"].get<std::string>(), "-fingerprint",
                         ready["identity"].get<std::string>(), "-code", pairing["code"].get<std::string>(),
                         "-frames", "1", "-input", "-json"},
                        {"TMPDIR=" + tmp_ + "/probe"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto out = (*p)->OutRest(patience);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ((*p)->Wait(patience), 0) << (*p)->ErrRest(1s).value_or("");
  json r = json::parse(*out);
  EXPECT_EQ(r["width"], screenW);
  EXPECT_EQ(r["height"], screenH);
  EXPECT_EQ(r["digestFirst"], want) << "the picture is not the display's";
  EXPECT_EQ(r["hostCaps"], json({"text", "wheelh", "resize", "cursor"}));
  EXPECT_EQ(r["receipts"], r["inputsSent"]);
  EXPECT_EQ(r["receiptFailures"], 0);

  // The probe's inputs, centred on the picture, then its text.
  const int cx = screenW / 2, cy = screenH / 2;
  struct press {
    int type;
    unsigned detail;  // button, or keysym
  };
  const std::vector<press> wantButtons = {{ButtonPress, 1}, {ButtonRelease, 1}, {ButtonPress, 4},
                                          {ButtonRelease, 4}, {KeyPress, XK_a},   {KeyRelease, XK_a},
                                          {ButtonPress, 7}, {ButtonRelease, 7}};
  bool moved = false;
  size_t got = 0;
  std::u32string text;
  const std::u32string wantText = U"vorla probe \u4f60\u597d";
  while (got < wantButtons.size() || text.size() < wantText.size()) {
    auto ev = w.Next();
    if (!ev) break;
    if (ev->type == MotionNotify) {
      moved = moved || (ev->xmotion.x == cx && ev->xmotion.y == cy);
      continue;
    }
    if (got < wantButtons.size()) {
      const press& want1 = wantButtons[got++];
      EXPECT_EQ(ev->type, want1.type) << "input " << got;
      if (ev->type == ButtonPress || ev->type == ButtonRelease) {
        EXPECT_EQ(ev->xbutton.button, want1.detail) << "input " << got;
        EXPECT_EQ(ev->xbutton.x, cx);
        EXPECT_EQ(ev->xbutton.y, cy);
      } else {
        EXPECT_EQ(w.Keysym(ev->xkey), want1.detail) << "input " << got;
      }
      continue;
    }
    if (ev->type != KeyPress) continue;
    const unsigned long sym = w.Keysym(ev->xkey);
    if (sym == XK_Shift_L) continue;
    text += static_cast<char32_t>(sym >= 0x01000000 ? sym & 0xFFFFFF : sym);
  }
  EXPECT_TRUE(moved);
  EXPECT_EQ(got, wantButtons.size());
  EXPECT_TRUE(text == wantText) << "typed " << text.size() << " characters";

  ASSERT_FALSE((*h)->Write(R"({"cmd":"stop","id":"s"})"
                           "\n"));
  EXPECT_EQ((*h)->Wait(patience), 0);
}

// The next event named name, skipping the others; an empty object (and a failure)
// when none comes within patience.
json waitEvent(Child& c, const std::string& name) {
  for (;;) {
    auto l = c.OutLine(patience);
    if (!l) {
      ADD_FAILURE() << "no " << name << " event: " << l.error().message() << "\n" << c.ErrRest(1s).value_or("");
      return json::object();
    }
    json ev = json::parse(*l);
    if (ev.value("event", "") == name) return ev;
  }
}

// What happens to the display under a running host, with or without a viewer.
struct displayFate {
  const char* name;
  bool viewer;
  bool frozen;  // stopped and never answering; otherwise killed
};

class X11DisplayFate : public X11E2E, public ::testing::WithParamInterface<displayFate> {};

// A display that goes away ends the host as a backend failure: "stopped" says why,
// a viewer is told, and the exit code is start-up's for a desktop that cannot be
// opened. A display that freezes cannot hold up an interrupted host's stop.
TEST_P(X11DisplayFate, TheHostStillStopsAndSaysWhy) {
  const displayFate& f = GetParam();
  fs::create_directories(tmp_ + "/host");
  fs::create_directories(tmp_ + "/probe");
  auto h = Child::Start(VL_HOST_BIN, {"-listen", "127.0.0.1:0", "-state-dir", tmp_ + "/host"},
                        {server_->env(), "TMPDIR=" + tmp_});
  ASSERT_TRUE(h.ok()) << h.error().message();
  json ready = waitEvent(**h, "ready");
  ASSERT_FALSE(ready.empty());

  std::unique_ptr<Child> probe;
  if (f.viewer) {
    ASSERT_FALSE((*h)->Write(R"({"cmd":"pair","id":"p"})"
                             "\n"));
    json pairing = waitEvent(**h, "pairing");
    ASSERT_FALSE(pairing.empty());
    auto p = Child::Start(VL_PROBE_BIN,
                          {"-addr", ready["listen"].get<std::string>(), "-fingerprint",
                           ready["identity"].get<std::string>(), "-code", pairing["code"].get<std::string>(),
                           "-frames", "1000000", "-timeout", "60s", "-json"},
                          {"TMPDIR=" + tmp_ + "/probe"});
    ASSERT_TRUE(p.ok()) << p.error().message();
    probe = std::move(*p);
    ASSERT_FALSE(waitEvent(**h, "connected").empty());
  }

  if (f.frozen) {
    server_->Signal(SIGSTOP);
    ASSERT_FALSE((*h)->Signal(SIGINT));
  } else {
    server_->Signal(SIGKILL);
  }
  json stopped = waitEvent(**h, "stopped");
  if (f.frozen) {
    EXPECT_EQ(stopped.value("reason", ""), "interrupted") << stopped;
    EXPECT_EQ((*h)->Wait(patience), 0);
  } else {
    EXPECT_EQ(stopped.value("reason", ""), "backend-lost") << stopped;
    EXPECT_NE(stopped.value("message", "").find("X display"), std::string::npos) << stopped;
    EXPECT_EQ((*h)->Wait(patience), 2) << (*h)->ErrRest(1s).value_or("");
    if (probe) {
      std::string said = probe->OutRest(patience).value_or("") + probe->ErrRest(1s).value_or("");
      EXPECT_NE(said.find("host stopped: capture: the connection to the X display"), std::string::npos) << said;
      EXPECT_NE(probe->Wait(patience), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fates, X11DisplayFate,
                         ::testing::Values(displayFate{"Killed", false, false}, displayFate{"KilledUnderAViewer", true, false},
                                           displayFate{"Frozen", false, true}, displayFate{"FrozenUnderAViewer", true, true}),
                         [](const ::testing::TestParamInfo<displayFate>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vl::e2e
