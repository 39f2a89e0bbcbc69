// The whole picture path as a user meets it: the real vl-host, started in test mode
// as a child process for every case, and the project's own viewer (remote::Client)
// in this process, paired through a code the host's controller hands out.
//
// Cases (the host runs with -fps 60 throughout):
//   pictures/s   received and decoded, per scene, at 1920x1080 and 3840x2160, over a
//                window that starts at the first picture;
//   first        from the start of the dial to the first decoded picture (blocks,
//                1920x1080), median of several dials by a paired viewer;
//   receipt      one pointer move every 10 ms while the video scene runs at 1920x1080,
//                time from SendInput to its receipt;
//   static CPU   the host's own CPU time (/proc/PID/stat) with a viewer connected to a
//                still screen, in percent of one core;
//   memory       the host's VmHWM after the video window at each size;
//   flood        video at 1920x1080 while a thread of this program at the lowest
//                priority sends 1000 client Initials (a real ClientHello each, never
//                followed up) at 50/s, from one loopback address or spread over 200;
//                the viewer's pictures/s and the host's CPU against a run without.
//   keypress     keypress to screen as a person meets it (not run by default): the
//                real vl-host sharing a private X display whose one window repaints
//                in a new colour at every key press, the real vl-view on a second
//                private display; a key pressed into the viewer window with XTest,
//                then the window's centre polled every half millisecond until it
//                shows the new colour: p50, p90, p99 of 100 presses, per version;
//   link         over the transport's simulated link, with the host a session served
//                in this process (Serve over the synthetic scene, rate 60): video,
//                docscroll, terminal and blocks at 1920x1080, protocol versions 1 and
//                2, behind 1 Gbit/s with 0.1 ms, 100 Mbit/s with 10 ms, 20 Mbit/s with
//                20 ms, 5 Mbit/s with 40 ms and 20 Mbit/s with 20 ms and 1% loss (each
//                way): pictures/s, Mbit/s and KiB per update, the first picture from
//                the start of the dial, change-to-screen p50/p99 (from a capture that
//                changed the picture to the viewer having decoded it: each such
//                capture carries its serial in a two-colour tile), receipts p50/p99
//                of pointer moves while video plays; for version 2's video also the
//                PSNR of its lossy pictures and how long after the scene stops the
//                picture is exact; and version 1's video behind 100 Mbit/s with the
//                fastest compression throughout against the effort the session
//                chooses. --links 20mbit_20ms,... runs some of the links only.
//
// The pictures/s case runs protocol versions 1 and 2 side by side (--versions).
//
//   build/release/bench/e2e_bench [--quick] [--json FILE] [--cases a,b,flood] [--scenes a,b]
//                                 [--sizes WxH,...] [--host PATH]
//
// Host and viewer share the machine: the figures include both sides' CPU.
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "base/sys.h"
#include "child.h"
#include "proto/proto.h"
#include "quic/simlink.h"
#include "xpaint.h"
#include "remote/client.h"
#include "remote/session.h"
#include "synth/synth.h"
#include "testsupport/quic_flood.h"
#include "trust/trust.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace remote = vl::remote;
using vl::Clock;
using vl::Duration;
using vl::TimePoint;

constexpr Duration patience = 30s;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "e2e_bench: %s\n", what.c_str());
  std::exit(1);
}

double msBetween(TimePoint a, TimePoint b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct settings {
  std::string hostBin = VL_HOST_BIN;
  std::string viewBin = VL_VIEW_BIN;
  int keyRuns = 100;  // keypress
  std::string jsonFile;
  std::vector<std::string> scenes = {"blocks", "static", "docscroll", "terminal", "video"};
  std::vector<std::pair<int, int>> sizes = {{1920, 1080}, {3840, 2160}};
  Duration window = 5s;         // pictures/s
  int firstRuns = 20;           // first picture
  Duration inputFor = 10s;      // receipts
  Duration staticFor = 10s;     // static CPU
  Duration linkSettle = 2s;     // link: before the window, for the effort to settle
  Duration linkWindow = 6s;     // link: a few pictures per second, so a longer window
  std::vector<std::string> cases = {"pictures", "first", "receipt", "static", "link"};
  std::vector<int> versions = {1, 2};  // pictures/s and link
  std::vector<std::string> linkScenes = {"video", "docscroll", "terminal", "blocks"};
  std::vector<std::string> links;  // by name; empty: all
  int floodCount = 1000, floodRate = 50;  // flood
  bool quick = false;
  // "pattern": the pictures/s case runs a test-mode host; "x11": the host shares a
  // private X display on which this program paints the scene.
  std::string source = "pattern";
};

// ---- the host ----

// /proc/PID/stat's user and system time, in seconds.
double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields count from the closing parenthesis.
  size_t p = all.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(all.substr(p + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A line of /proc/PID/status in MB ("VmHWM", "VmRSS").
double statusMB(int pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::stod(line.substr(key.size() + 1)) / 1024.0;  // kB
    }
  }
  return 0;
}

// This process's CPU time, all threads (the viewer's share).
double selfCPUSeconds() { return cpuSeconds(static_cast<int>(::getpid())); }

class host {
 public:
  // With display ("DISPLAY=:N") the host shares that display instead of a scene.
  host(const settings& s, const std::string& scene, int w, int h, const std::string& display = "") {
    auto d = vl::sys::MakeTempDir("vl-e2e-bench-");
    if (!d) die(d.error().message());
    dir_ = *d;
    std::vector<std::string> args{"-control", "stdio", "-listen", "127.0.0.1:0", "-state-dir", dir_ + "/state",
                                  "-fps", "60"};
    if (display.empty()) {
      args.insert(args.end(), {"-test-mode", "-scene", scene, "-size", fmt::format("{}x{}", w, h)});
    }
    std::vector<std::string> env{"TMPDIR=" + dir_};
    if (!display.empty()) env.push_back(display);
    auto c = vl::e2e::Child::Start(s.hostBin, args, env);
    if (!c) die(c.error().message());
    child_ = std::move(*c);
    // Every input is logged on standard error: a pipe nobody reads would stop the host.
    errDrain_ = std::thread([this] {
      while (child_->ErrLine(24h)) {
      }
    });
    json ready = event([](const json& e) { return e.value("event", "") == "ready"; });
    addr_ = ready.value("listen", "");
    fingerprint_ = ready.value("identity", "");
    if (addr_.empty() || fingerprint_.empty()) die("ready without listen or identity");
  }
  ~host() {
    child_->CloseStdin();
    if (!child_->Wait(patience)) (void)child_->Signal(SIGKILL);
    if (outDrain_.joinable()) outDrain_.join();
    if (errDrain_.joinable()) errDrain_.join();
    child_.reset();
    (void)vl::sys::RemoveAll(dir_);
  }

  // Opens pairing and returns its code; after it, events are read and dropped.
  std::string pair() {
    if (vl::Error e = child_->Write("{\"cmd\":\"pair\",\"id\":\"bench\"}\n")) die(e.message());
    json p = event([](const json& e) { return e.value("id", "") == "bench"; });
    std::string code = p.value("code", "");
    if (code.empty()) die("pair gave no code: " + p.dump());
    outDrain_ = std::thread([this] {
      while (child_->OutLine(24h)) {
      }
    });
    return code;
  }

  int pid() const { return child_->pid(); }
  const std::string& addr() const { return addr_; }
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  template <typename Pred>
  json event(Pred want) {
    for (;;) {
      auto l = child_->OutLine(patience);
      if (!l) die("host event: " + l.error().message());
      json e = json::parse(*l, nullptr, false);
      if (e.is_discarded()) continue;
      if (e.value("event", "") == "error" && e.value("errorCode", "") == "startup") die(e.dump());
      if (want(e)) return e;
    }
  }

  std::string dir_;
  std::unique_ptr<vl::e2e::Child> child_;
  std::thread outDrain_, errDrain_;
  std::string addr_, fingerprint_;
};

// ---- the viewer ----

class viewer {
 public:
  // Dials and starts receiving; t0 is when the dial began.
  viewer(const host& h, const vl::trust::Certificate& cert, const std::string& code,
         int version = remote::HighestVersion)
      : viewer(h.addr(), h.fingerprint(), cert, code, version) {}
  viewer(const std::string& addr, const std::string& fingerprint, const vl::trust::Certificate& cert,
         const std::string& code, int version = remote::HighestVersion,
         std::function<void(const vl::tile::Frame&)> onPicture = nullptr)
      : onPicture_(std::move(onPicture)) {
    remote::DialOptions o;
    o.MaxVersion = version;
    o.Certificate = cert;
    o.Password = code;
    o.Name = "e2e-bench";
    o.Fingerprint = fingerprint;
    t0 = Clock::now();
    auto [ctx, cancel] = vl::WithTimeout(vl::Context(), 15s);
    auto c = remote::DialWith(ctx, addr, nullptr, o);
    cancel();
    if (!c) die("dial: " + c.error().message());
    client_ = *c;
    auto [rctx, rcancel] = vl::WithCancel(vl::Context());
    stop_ = rcancel;
    run_ = std::thread([this, rctx = rctx] {
      vl::Error e = client_->Run(
          rctx,
          [this](const vl::tile::Frame& f, const std::vector<vl::tile::Rect>&) {
            if (onPicture_) onPicture_(f);
            const TimePoint t = Clock::now();
            {
              std::lock_guard lk(mu_);
              if (pictures_ == 0) first_ = t;
              ++pictures_;
            }
            cv_.notify_all();
          },
          [this](uint64_t op, uint8_t status) {
            const TimePoint t = Clock::now();
            {
              std::lock_guard lk(mu_);
              receipts_[op] = t;
              if (status != vl::proto::StatusApplied) ++failed_;
            }
            cv_.notify_all();
          });
      {
        std::lock_guard lk(mu_);
        ended_ = true;
        err_ = e;
      }
      cv_.notify_all();
    });
  }
  ~viewer() {
    stop_();
    client_->Close();
    run_.join();
  }

  // Waits for the first picture; its time.
  TimePoint first() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, patience, [&] { return pictures_ > 0 || ended_; }) || pictures_ == 0) {
      die("no first picture: " + (ended_ ? err_.message() : std::string("timeout")));
    }
    return first_;
  }
  int64_t pictures() {
    std::lock_guard lk(mu_);
    return pictures_;
  }
  // Waits until every op id up to last has a receipt or until passes.
  void awaitReceipts(uint64_t last, TimePoint until) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, until, [&] { return receipts_.size() >= last || ended_; });
  }
  std::map<uint64_t, TimePoint> receipts() {
    std::lock_guard lk(mu_);
    return receipts_;
  }
  int64_t failed() {
    std::lock_guard lk(mu_);
    return failed_;
  }
  remote::Client& client() { return *client_; }
  uint64_t bytes() const { return client_->UpdateBytes(); }

  TimePoint t0;

 private:
  std::function<void(const vl::tile::Frame&)> onPicture_;
  std::shared_ptr<remote::Client> client_;
  vl::Canceler stop_;
  std::thread run_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t pictures_ = 0;
  TimePoint first_;
  std::map<uint64_t, TimePoint> receipts_;
  int64_t failed_ = 0;
  bool ended_ = false;
  vl::Error err_;
};

// ---- the cases ----

struct rateResult {
  double fps = 0, hostCPU = 0, viewerCPU = 0, hwmMB = 0, kibPerUpdate = 0;
  // CPU time per picture received, from /proc accounting: it holds up under load
  // where pictures per second do not. 0 when no picture arrived.
  double hostMsPerPicture = 0, viewerMsPerPicture = 0;
};

rateResult pictureRate(const settings& s, const vl::trust::Certificate& cert,
                       const std::string& scene, int w, int h, int version) {
  std::unique_ptr<bench::PaintedDisplay> painted;
  if (s.source == "x11") {
    auto p = bench::PaintScene(scene, w, h, 60);
    if (!p) die(p.error().message());
    painted = std::move(*p);
  }
  host hst(s, scene, w, h, painted ? painted->env() : "");
  viewer v(hst, cert, hst.pair(), version);
  v.first();
  const TimePoint t0 = Clock::now();
  const int64_t n0 = v.pictures();
  const uint64_t b0 = v.bytes();
  const double c0 = cpuSeconds(hst.pid()), s0 = selfCPUSeconds();
  std::this_thread::sleep_for(s.window);
  const int64_t n1 = v.pictures();
  const uint64_t b1 = v.bytes();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  rateResult r;
  const double hostSecs = cpuSeconds(hst.pid()) - c0, viewerSecs = selfCPUSeconds() - s0;
  r.fps = static_cast<double>(n1 - n0) / secs;
  r.hostCPU = hostSecs / secs * 100;
  r.viewerCPU = viewerSecs / secs * 100;
  if (n1 > n0) {
    r.kibPerUpdate = static_cast<double>(b1 - b0) / 1024 / static_cast<double>(n1 - n0);
    r.hostMsPerPicture = hostSecs * 1000 / static_cast<double>(n1 - n0);
    r.viewerMsPerPicture = viewerSecs * 1000 / static_cast<double>(n1 - n0);
  }
  r.hwmMB = statusMB(hst.pid(), "VmHWM");
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value below which the fraction q of the sorted values lies (nearest rank).
double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

struct firstResult {
  double median = 0, min = 0, max = 0;
  int runs = 0;
};

firstResult firstPicture(const settings& s, const vl::trust::Certificate& cert) {
  host hst(s, "blocks", 1920, 1080);
  {
    // Pairs this viewer; the timed dials come back as a paired device, the way a
    // viewer reconnects.
    viewer v(hst, cert, hst.pair());
    v.first();
  }
  std::vector<double> ms;
  for (int i = 0; i < s.firstRuns; ++i) {
    viewer v(hst, cert, "");
    ms.push_back(msBetween(v.t0, v.first()));
  }
  firstResult r;
  r.runs = static_cast<int>(ms.size());
  r.median = median(ms);
  r.min = *std::min_element(ms.begin(), ms.end());
  r.max = *std::max_element(ms.begin(), ms.end());
  return r;
}

struct receiptResult {
  double p50 = 0, p99 = 0, max = 0, fps = 0;
  int64_t sent = 0, received = 0, failed = 0;
};

receiptResult receiptLatency(const settings& s, const vl::trust::Certificate& cert) {
  host hst(s, "video", 1920, 1080);
  viewer v(hst, cert, hst.pair());
  v.first();
  const int64_t n0 = v.pictures();
  const int moves = static_cast<int>(s.inputFor / 10ms);
  std::vector<TimePoint> sent(static_cast<size_t>(moves));
  const TimePoint start = Clock::now();
  for (int i = 0; i < moves; ++i) {
    std::this_thread::sleep_until(start + i * 10ms);
    const uint64_t op = static_cast<uint64_t>(i) + 1;
    sent[static_cast<size_t>(i)] = Clock::now();
    // Inside the screen, so that the test-mode sink applies every move.
    if (vl::Error e = v.client().SendInput(op, vl::proto::KindMove, 100 + i % 1700, 100 + i % 900, 0)) {
      die("send input: " + e.message());
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t n1 = v.pictures();
  v.awaitReceipts(static_cast<uint64_t>(moves), Clock::now() + 5s);
  std::vector<double> lat;
  for (const auto& [op, t] : v.receipts()) {
    if (op >= 1 && op <= static_cast<uint64_t>(moves)) lat.push_back(msBetween(sent[op - 1], t));
  }
  std::sort(lat.begin(), lat.end());
  receiptResult r;
  r.sent = moves;
  r.received = static_cast<int64_t>(lat.size());
  r.failed = v.failed();
  r.p50 = percentile(lat, 0.50);
  r.p99 = percentile(lat, 0.99);
  r.max = lat.empty() ? 0 : lat.back();
  r.fps = static_cast<double>(n1 - n0) / secs;
  return r;
}

// ---- a flood of handshakes that never finish ----

// Sends count Initials at rate per second to addr from `sources` loopback addresses
// (testsupport::InitialFlood) on a thread at the lowest priority: it costs little,
// and what it costs gives way to the host and the viewer.
class flood {
 public:
  flood(const std::string& addr, int count, int rate, int sources) {
    auto f = vl::testsupport::InitialFlood::Open(addr, sources);
    if (!f) die(f.error().message());
    thread_ = std::thread([f = std::move(*f), count, rate]() mutable {
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
      f.Send(count, rate);
    });
  }
  ~flood() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

struct floodResult {
  double fps = 0, hostCPU = 0;
};

// Video at 1920x1080 for the flood's sending time, with a flood from sources
// addresses (none: 0).
floodResult underFlood(const settings& s, const vl::trust::Certificate& cert, int sources) {
  host hst(s, "video", 1920, 1080);
  viewer v(hst, cert, hst.pair());
  v.first();
  const TimePoint t0 = Clock::now();
  const int64_t n0 = v.pictures();
  const double c0 = cpuSeconds(hst.pid());
  const Duration sending = std::chrono::seconds(s.floodCount) / s.floodRate;
  if (sources > 0) {
    flood f(hst.addr(), s.floodCount, s.floodRate, sources);
    f.join();
  } else {
    std::this_thread::sleep_for(sending);
  }
  floodResult r;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  r.fps = static_cast<double>(v.pictures() - n0) / secs;
  r.hostCPU = (cpuSeconds(hst.pid()) - c0) / secs * 100;
  return r;
}

struct staticResult {
  double cpu = 0, settledCPU = 0;
  int64_t pictures = 0;
};

// Over the whole window from the first picture on, and over its part after the
// host's idle rate may have set in (3 s without change or input).
Duration settleTime(const settings& s) { return std::min<Duration>(4s, s.staticFor / 2); }

staticResult staticCPU(const settings& s, const vl::trust::Certificate& cert) {
  host hst(s, "static", 1920, 1080);
  viewer v(hst, cert, hst.pair());
  v.first();
  const TimePoint t0 = Clock::now();
  const double c0 = cpuSeconds(hst.pid());
  const Duration settle = settleTime(s);
  std::this_thread::sleep_until(t0 + settle);
  const TimePoint t1 = Clock::now();
  const double c1 = cpuSeconds(hst.pid());
  std::this_thread::sleep_until(t0 + s.staticFor);
  const TimePoint t2 = Clock::now();
  const double c2 = cpuSeconds(hst.pid());
  staticResult r;
  r.cpu = (c2 - c0) / std::chrono::duration<double>(t2 - t0).count() * 100;
  r.settledCPU = (c2 - c1) / std::chrono::duration<double>(t2 - t1).count() * 100;
  r.pictures = v.pictures();
  return r;
}

// ---- over a simulated link ----

struct linkSpec {
  const char* name;  // in the JSON keys
  const char* label;
  int64_t bitsPerSecond;
  Duration delay;  // each way
  double loss = 0;  // each way
};
constexpr linkSpec links[] = {{"1gbit_0.1ms", "1Gbit/0.1ms", 1'000'000'000, 100us},
                              {"100mbit_10ms", "100Mbit/10ms", 100'000'000, 10ms},
                              {"20mbit_20ms", "20Mbit/20ms", 20'000'000, 20ms},
                              {"5mbit_40ms", "5Mbit/40ms", 5'000'000, 40ms},
                              {"20mbit_20ms_loss1", "20Mbit/20ms 1% loss", 20'000'000, 20ms, 0.01}};

// One way of the link, behind a router queue of about 80 ms at its rate.
vl::quic::Impairment linkWay(const linkSpec& l, uint64_t seed) {
  vl::quic::Impairment i;
  i.delay = l.delay;
  i.loss = l.loss;
  i.rate = l.bitsPerSecond / 8;
  i.queue_bytes = static_cast<size_t>(l.bitsPerSecond / 8 / 12);
  i.seed = seed;
  return i;
}

class nullInjector final : public vl::input::Injector {
 public:
  vl::Error Inject(const vl::input::Input&) override { return vl::Error(); }
};

// Change-to-screen: each capture that changes the picture carries its serial in
// a tile of two colours (which every protocol version sends exactly), and the
// time of its capture is kept here; the viewer reads the serial from what it
// decoded. Captures that change nothing get no stamp, so they send nothing, as
// without it.
constexpr int StampX = 64, StampY = 64, StampCell = 8;  // 8x8 cells of 8x8 pixels

void writeStamp(vl::tile::Frame& f, uint32_t serial) {
  const uint64_t bits = (static_cast<uint64_t>(~serial) << 32) | serial;
  for (int cy = 0; cy < 8; cy++) {
    for (int cx = 0; cx < 8; cx++) {
      const uint8_t v = (bits >> (cy * 8 + cx)) & 1 ? 255 : 0;
      for (int y = 0; y < StampCell; y++) {
        uint8_t* row = f.Pix.data() + (static_cast<size_t>(StampY + cy * StampCell + y) * f.W + StampX + cx * StampCell) * 4;
        for (int x = 0; x < StampCell; x++) {
          row[x * 4] = row[x * 4 + 1] = row[x * 4 + 2] = v;
          row[x * 4 + 3] = 255;
        }
      }
    }
  }
}

// The serial a decoded picture carries, or 0 where the stamp does not read back.
uint32_t readStamp(const vl::tile::Frame& f) {
  if (f.W < StampX + 64 || f.H < StampY + 64) return 0;
  uint64_t bits = 0;
  for (int cy = 0; cy < 8; cy++) {
    for (int cx = 0; cx < 8; cx++) {
      const size_t at = (static_cast<size_t>(StampY + cy * StampCell + 4) * f.W + StampX + cx * StampCell + 4) * 4;
      if (f.Pix[at + 1] >= 128) bits |= uint64_t{1} << (cy * 8 + cx);
    }
  }
  const auto serial = static_cast<uint32_t>(bits);
  return static_cast<uint32_t>(bits >> 32) == ~serial ? serial : 0;
}

// A synthetic scene that can be stopped: from the first capture after Freeze on,
// every capture is that picture again. Its changing captures carry stamps.
class freezable final : public vl::tile::Source {
 public:
  explicit freezable(std::unique_ptr<vl::tile::Source> src) : src_(std::move(src)) {}
  vl::Error Grab(vl::tile::Frame& f) override {
    std::lock_guard lk(mu_);
    if (frozen_.load()) {
      f.Pix = still_.Pix;
      return vl::Error();
    }
    vl::Error e = src_->Grab(f);
    if (e) return e;
    // Whether the scene changed, from every eighth row (a blinking cursor is
    // taller than that).
    bool changed = prev_.size() != f.Pix.size();
    const size_t rowBytes = static_cast<size_t>(f.W) * 4;
    if (!changed) {
      for (int y = 0; y < f.H && !changed; y += 8) {
        changed = std::memcmp(prev_.data() + y * rowBytes, f.Pix.data() + y * rowBytes, rowBytes) != 0;
      }
    }
    if (changed) {
      prev_ = f.Pix;
      grabbedAt_.push_back(Clock::now());
      stampPix_ = static_cast<uint32_t>(grabbedAt_.size());
    }
    writeStamp(f, stampPix_);
    if (freeze_) {
      still_ = f;
      frozen_.store(true);
    }
    return e;
  }
  std::pair<int, int> Size() override { return src_->Size(); }
  void Freeze() {
    std::lock_guard lk(mu_);
    freeze_ = true;
  }
  // The picture the scene stopped on, once it has.
  const vl::tile::Frame* Still() const { return frozen_.load() ? &still_ : nullptr; }
  // When the capture with this stamp was made; none for an unknown one.
  std::optional<TimePoint> GrabbedAt(uint32_t serial) {
    std::lock_guard lk(mu_);
    if (serial == 0 || serial > grabbedAt_.size()) return std::nullopt;
    return grabbedAt_[serial - 1];
  }

 private:
  std::mutex mu_;
  std::unique_ptr<vl::tile::Source> src_;
  bool freeze_ = false;
  std::atomic<bool> frozen_{false};
  vl::tile::Frame still_;
  std::vector<uint8_t> prev_;
  std::vector<TimePoint> grabbedAt_;
  uint32_t stampPix_ = 0;
};

// A session serving a scene in this process, behind the link.
class linkedHost {
 public:
  linkedHost(const vl::trust::Certificate& id, std::optional<vl::tile::Effort> effort, const std::string& scene,
             int w, int h, const linkSpec& way) {
    auto l = remote::listen("127.0.0.1:0", remote::HighestVersion, id);
    if (!l) die("listen: " + l.error().message());
    listener_ = *l;
    auto link = vl::quic::SimLink::Open(listener_->Addr(), linkWay(way, 1), linkWay(way, 2));
    if (!link) die("link: " + link.error().message());
    link_ = std::move(*link);
    auto [ctx, cancel] = vl::WithCancel(vl::Context());
    stop_ = cancel;
    remote::Options o;
    o.FPS = 60;
    o.Effort = effort;
    o.Check = [](std::string_view, std::string_view, std::string_view) {
      return vl::trust::CheckResult{vl::trust::Verdict::Verified, vl::Error()};
    };
    o.OnFrame = [this](uint32_t, int bytes) {
      std::lock_guard lk(mu_);
      payload_ += bytes;
      ++updates_;
    };
    auto sc = vl::synth::ParseScene(scene);
    if (!sc) die(sc.error().message());
    auto made = vl::synth::NewScene(*sc, w, h);
    if (!made) die(made.error().message());
    src_ = std::make_shared<freezable>(std::move(*made));
    serve_ = std::thread([this, ctx = ctx, o, src = src_] {
      auto conn = listener_->Accept(ctx);
      if (!conn) return;
      (void)remote::Serve(ctx, *conn, src, std::make_shared<nullInjector>(), nullptr, o);
    });
  }
  ~linkedHost() {
    stop_();
    listener_->Close();
    serve_.join();
  }
  std::string addr() const { return link_->Addr(); }
  // Payload bytes and updates sent so far.
  std::pair<int64_t, int64_t> sent() {
    std::lock_guard lk(mu_);
    return {payload_, updates_};
  }
  freezable& source() { return *src_; }

 private:
  std::shared_ptr<vl::quic::Listener> listener_;
  std::unique_ptr<vl::quic::SimLink> link_;
  std::shared_ptr<freezable> src_;
  vl::Canceler stop_;
  std::thread serve_;
  std::mutex mu_;
  int64_t payload_ = 0, updates_ = 0;
};

// The PSNR of a against b over B, G and R, in dB; infinity when they are equal.
double psnr(const vl::tile::Frame& a, const vl::tile::Frame& b) {
  double se = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.Pix.size() && i < b.Pix.size(); i++) {
    if (i % 4 == 3) continue;
    const double d = static_cast<double>(a.Pix[i]) - b.Pix[i];
    se += d * d;
    n++;
  }
  if (se == 0 || n == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 / (se / static_cast<double>(n)));
}

struct linkResult {
  double fps = 0, kibPerUpdate = 0, mbitPerSecond = 0;
  // From the start of the dial to the first decoded picture.
  double firstMs = 0;
  // From a capture that changed the picture to the viewer having decoded it, over
  // the window.
  double c2sP50 = 0, c2sP99 = 0;
  // Receipts of pointer moves sent every 10 ms through the window (video only).
  double receiptP50 = 0, receiptP99 = 0;
  // After the scene stopped (version 2): the PSNR of the last picture that was not
  // yet exact, and the time from the stop to the first exact picture (-1: none
  // within the wait).
  double lossyPSNR = 0, exactMs = -1;
};

linkResult linkRate(const settings& s, const vl::trust::Certificate& hostID, const vl::trust::Certificate& cert,
                    std::optional<vl::tile::Effort> effort, const std::string& scene, const linkSpec& way,
                    int version, bool stop) {
  linkedHost hst(hostID, effort, scene, 1920, 1080, way);
  std::mutex mu;
  std::condition_variable cv;
  TimePoint stoppedAt{}, exactAt{};
  double lastLossy = 0;
  std::vector<double> c2s;
  uint32_t lastStamp = 0;
  bool measuring = false;
  auto watch = [&](const vl::tile::Frame& f) {
    const TimePoint shown = Clock::now();
    if (const uint32_t serial = readStamp(f); serial > lastStamp) {
      lastStamp = serial;
      const std::optional<TimePoint> at = hst.source().GrabbedAt(serial);
      std::lock_guard lk(mu);
      if (at && measuring) c2s.push_back(msBetween(*at, shown));
    }
    const vl::tile::Frame* still = hst.source().Still();
    if (!still) return;
    const double q = psnr(f, *still);
    std::lock_guard lk(mu);
    if (exactAt != TimePoint{}) return;
    if (std::isinf(q)) {
      exactAt = Clock::now();
      cv.notify_all();
    } else {
      lastLossy = q;
    }
  };
  viewer v(hst.addr(), hostID.Fingerprint(), cert, "", version, watch);
  const double firstMs = msBetween(v.t0, v.first());
  std::this_thread::sleep_for(s.linkSettle);
  {
    std::lock_guard lk(mu);
    measuring = true;
  }
  const TimePoint t0 = Clock::now();
  const int64_t n0 = v.pictures();
  const auto [b0, u0] = hst.sent();
  std::vector<TimePoint> sentAt;
  if (scene == "video") {
    // Input while the pictures fill the link: its receipts must not wait behind them.
    for (TimePoint next = t0; Clock::now() < t0 + s.linkWindow; next += 10ms) {
      std::this_thread::sleep_until(next);
      sentAt.push_back(Clock::now());
      const auto op = static_cast<uint64_t>(sentAt.size());
      if (vl::Error e = v.client().SendInput(op, vl::proto::KindMove, 100 + static_cast<int32_t>(op % 1700), 100, 0)) {
        die("send input: " + e.message());
      }
    }
  } else {
    std::this_thread::sleep_for(s.linkWindow);
  }
  const int64_t n1 = v.pictures();
  const auto [b1, u1] = hst.sent();
  const TimePoint t1 = Clock::now();
  linkResult r;
  r.firstMs = firstMs;
  {
    std::lock_guard lk(mu);
    measuring = false;
    std::sort(c2s.begin(), c2s.end());
    r.c2sP50 = percentile(c2s, 0.50);
    r.c2sP99 = percentile(c2s, 0.99);
  }
  r.mbitPerSecond = static_cast<double>(b1 - b0) * 8 / 1e6 / std::chrono::duration<double>(t1 - t0).count();
  if (!sentAt.empty()) {
    v.awaitReceipts(sentAt.size(), Clock::now() + 5s);
    std::vector<double> lat;
    for (const auto& [op, t] : v.receipts()) {
      if (op >= 1 && op <= sentAt.size()) lat.push_back(msBetween(sentAt[op - 1], t));
    }
    std::sort(lat.begin(), lat.end());
    r.receiptP50 = percentile(lat, 0.50);
    r.receiptP99 = percentile(lat, 0.99);
  }
  r.fps = static_cast<double>(n1 - n0) / std::chrono::duration<double>(t1 - t0).count();
  if (u1 > u0) r.kibPerUpdate = static_cast<double>(b1 - b0) / static_cast<double>(u1 - u0) / 1024;
  if (stop) {
    stoppedAt = Clock::now();
    hst.source().Freeze();
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, 5s, [&] { return exactAt != TimePoint{}; })) r.exactMs = msBetween(stoppedAt, exactAt);
    r.lossyPSNR = lastLossy;
  }
  return r;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

void usage() {
  std::fprintf(stderr,
               "usage: e2e_bench [--quick] [--json FILE] [--cases a,b] [--scenes a,b,...] [--versions 1,2]\n"
               "                 [--sizes WxH,...] [--host PATH] [--source pattern|x11]\n"
               "  --quick    short windows and few runs (a smoke run, not a measurement)\n"
               "  --json     also write the figures as one JSON object to FILE\n"
               "  --cases    of pictures,first,receipt,static,link,flood,keypress (default: all but flood\n"
               "             and keypress)\n"
               "  --scenes   scenes of the pictures/s case (default: all five)\n"
               "  --link-scenes  scenes of the link case (default: video,docscroll,terminal,blocks)\n"
               "  --links    links of the link case (default: all; names as in the JSON keys)\n"
               "  --versions protocol versions of the pictures/s and link cases (default: 1,2)\n"
               "  --sizes    sizes of the pictures/s case (default: 1920x1080,3840x2160)\n"
               "  --host     the vl-host to start (default: the one built beside this program)\n"
               "  --source   x11: in the pictures/s case the host shares a private X display\n"
               "             on which the scene is painted at 60 pictures/s (default: pattern)\n");
  std::exit(2);
}

std::string fixed(double v, int decimals = 1) { return fmt::format("{:.{}f}", v, decimals); }

// Each case prints its rows and adds its members to out.

void runPictures(const settings& s, const vl::trust::Certificate& cert, json& out) {
  json byCase = json::object();
  for (const auto& [w, h] : s.sizes) {
    for (const std::string& scene : s.scenes) {
      for (int version : s.versions) {
        rateResult r = pictureRate(s, cert, scene, w, h, version);
        const std::string size = fmt::format("{}p", h);
        std::printf("%-40s %8s p/s %9s %11s %11s %9s %9s %9s KiB/u\n",
                    fmt::format("pictures/s {}{} {}x{} v{}", s.source == "x11" ? "x11 " : "", scene, w, h, version)
                        .c_str(),
                    fixed(r.fps).c_str(), fixed(r.hostCPU).c_str(), fixed(r.viewerCPU).c_str(),
                    fixed(r.hwmMB).c_str(), fixed(r.hostMsPerPicture).c_str(), fixed(r.viewerMsPerPicture).c_str(),
                    fixed(r.kibPerUpdate).c_str());
        std::fflush(stdout);
        const json row = {{"fps", r.fps},
                          {"kib_per_update", r.kibPerUpdate},
                          {"host_cpu_percent", r.hostCPU},
                          {"viewer_cpu_percent", r.viewerCPU},
                          {"host_cpu_ms_per_picture", r.hostMsPerPicture},
                          {"viewer_cpu_ms_per_picture", r.viewerMsPerPicture},
                          {"host_hwm_mb", r.hwmMB}};
        byCase[fmt::format("{}_{}_v{}", scene, size, version)] = row;
        // The unsuffixed figures are those of the version both programs speak by
        // default, so that runs before and after version 2 compare.
        if (version != remote::HighestVersion) continue;
        byCase[scene + "_" + size] = row;
        if (scene == "video") {
          out["video_" + size + "_fps"] = r.fps;
          out["rss_" + size + "_mb"] = r.hwmMB;
          if (h == 1080) {
            out["host_cpu_ms_per_picture"] = r.hostMsPerPicture;
            out["viewer_cpu_ms_per_picture"] = r.viewerMsPerPicture;
          }
        }
      }
    }
  }
  out["pictures"] = byCase;
}

void runFirst(const settings& s, const vl::trust::Certificate& cert, json& out) {
  firstResult f = firstPicture(s, cert);
  std::printf("%-40s %8s ms   (min %s, max %s, %d runs)\n", "first picture blocks 1920x1080, median",
              fixed(f.median).c_str(), fixed(f.min).c_str(), fixed(f.max).c_str(), f.runs);
  std::fflush(stdout);
  out["first_picture_ms"] = f.median;
  out["first_picture_min_ms"] = f.min;
  out["first_picture_max_ms"] = f.max;
  out["first_picture_runs"] = f.runs;
}

// ---- keypress to screen ----

struct keyResult {
  double p50 = 0, p90 = 0, p99 = 0;
  int runs = 0, lost = 0;
};

// The real host sharing a private X display whose window changes colour at every
// key, the real vl-view on a second display; a key pressed into the viewer window
// (XTest) until its centre shows the new colour, polled every half millisecond.
keyResult keypressToScreen(const settings& s, int version) {
  auto keyed = bench::KeyedWindow(1280, 720);
  if (!keyed) die(keyed.error().message());
  auto vd = bench::ViewerScreen(1600, 900);
  if (!vd) die(vd.error().message());
  host hst(s, "", 1280, 720, (*keyed)->env());
  const std::string code = hst.pair();
  auto dir = vl::sys::MakeTempDir("vl-e2e-bench-view-");
  if (!dir) die(dir.error().message());
  std::vector<std::string> args{"-addr", hst.addr(), "-fingerprint", hst.fingerprint(), "-code", code,
                                "-state-dir", *dir + "/state"};
  if (version == 1) args.push_back("-v1");
  auto c = vl::e2e::Child::Start(s.viewBin, args, {(*vd)->env(), "TMPDIR=" + *dir});
  if (!c) die(c.error().message());
  std::unique_ptr<vl::e2e::Child> view = std::move(*c);
  std::thread outDrain([&] {
    while (view->OutLine(24h)) {
    }
  });
  std::thread errDrain([&] {
    while (view->ErrLine(24h)) {
    }
  });
  if (vl::Error e = (*vd)->Attach(view->pid(), 15s)) die(e.message());
  if (!(*vd)->AwaitColour(bench::KeyedColour(0), 15s)) die("keypress: the viewer never showed the desktop");
  std::vector<double> ms;
  keyResult r;
  std::mt19937 rng(7);
  for (int i = 1; i <= s.keyRuns; i++) {
    // Presses fall anywhere in the host's capture interval, as a person's do.
    std::this_thread::sleep_for(40ms + std::chrono::microseconds(rng() % 17000));
    const double t = (*vd)->PressAndAwait(bench::KeyedColour(i), 2s);
    if (t < 0) {
      r.lost++;
      break;  // the colours no longer follow the count
    }
    ms.push_back(t);
  }
  (void)view->Signal(SIGTERM);
  (void)view->Wait(patience);
  outDrain.join();
  errDrain.join();
  view.reset();
  (void)vl::sys::RemoveAll(*dir);
  std::sort(ms.begin(), ms.end());
  r.runs = static_cast<int>(ms.size());
  r.p50 = percentile(ms, 0.50);
  r.p90 = percentile(ms, 0.90);
  r.p99 = percentile(ms, 0.99);
  return r;
}

void runKeypress(const settings& s, json& out) {
  if (s.viewBin.empty()) die("keypress: this build has no vl-view");
  for (int version : s.versions) {
    keyResult r = keypressToScreen(s, version);
    std::printf("%-40s %8s ms   (p90 %s, p99 %s; %d presses%s)\n",
                fmt::format("keypress to screen v{}, p50", version).c_str(), fixed(r.p50, 1).c_str(),
                fixed(r.p90, 1).c_str(), fixed(r.p99, 1).c_str(), r.runs, r.lost ? ", one lost: stopped" : "");
    std::fflush(stdout);
    const std::string key = fmt::format("keypress_v{}", version);
    out[key + "_p50_ms"] = r.p50;
    out[key + "_p90_ms"] = r.p90;
    out[key + "_p99_ms"] = r.p99;
    out[key + "_runs"] = r.runs;
  }
}

void runReceipt(const settings& s, const vl::trust::Certificate& cert, json& out) {
  receiptResult r = receiptLatency(s, cert);
  std::printf("%-40s %8s ms\n", "receipt p50 (video 1920x1080)", fixed(r.p50, 2).c_str());
  std::printf("%-40s %8s ms\n", "receipt p99", fixed(r.p99, 2).c_str());
  std::printf("%-40s %8s ms   (%lld of %lld receipts, %lld failed; video at %s p/s meanwhile)\n",
              "receipt max", fixed(r.max, 2).c_str(), static_cast<long long>(r.received),
              static_cast<long long>(r.sent), static_cast<long long>(r.failed), fixed(r.fps).c_str());
  std::fflush(stdout);
  out["receipt_p50_ms"] = r.p50;
  out["receipt_p99_ms"] = r.p99;
  out["receipt_max_ms"] = r.max;
  out["receipt_sent"] = r.sent;
  out["receipt_received"] = r.received;
  out["receipt_failed"] = r.failed;
  out["receipt_video_fps"] = r.fps;
}

void runLink(const settings& s, const vl::trust::Certificate& cert, json& out) {
  auto dir = vl::sys::MakeTempDir("vl-e2e-bench-link-");
  if (!dir) die(dir.error().message());
  auto hostID = vl::trust::Identity(*dir);
  (void)vl::sys::RemoveAll(*dir);
  if (!hostID) die(hostID.error().message());
  for (const linkSpec& way : links) {
    if (!s.links.empty() && std::find(s.links.begin(), s.links.end(), way.name) == s.links.end()) continue;
    for (const std::string& scene : s.linkScenes) {
      for (int version : s.versions) {
        const bool stop = version >= 2 && scene == "video";
        linkResult r = linkRate(s, *hostID, cert, std::nullopt, scene, way, version, stop);
        std::string extra;
        if (stop) extra = fmt::format(", lossy PSNR {} dB, exact {} ms after the stop", fixed(r.lossyPSNR),
                                      fixed(r.exactMs, 0));
        if (scene == "video") {
          extra += fmt::format(", receipts p50 {} p99 {} ms", fixed(r.receiptP50), fixed(r.receiptP99));
        }
        std::printf("%-44s %8s p/s   (%s KiB per update, %s Mbit/s, first %s ms, change-to-screen p50 %s p99 %s ms%s)\n",
                    fmt::format("link {} {} v{}", way.label, scene, version).c_str(), fixed(r.fps).c_str(),
                    fixed(r.kibPerUpdate).c_str(), fixed(r.mbitPerSecond).c_str(), fixed(r.firstMs, 0).c_str(),
                    fixed(r.c2sP50, 0).c_str(), fixed(r.c2sP99, 0).c_str(), extra.c_str());
        std::fflush(stdout);
        const std::string key = fmt::format("link_{}_v{}_{}", way.name, version, scene);
        out[key + "_fps"] = r.fps;
        out[key + "_kib_per_update"] = r.kibPerUpdate;
        out[key + "_mbit_per_s"] = r.mbitPerSecond;
        out[key + "_first_ms"] = r.firstMs;
        out[key + "_c2s_p50_ms"] = r.c2sP50;
        out[key + "_c2s_p99_ms"] = r.c2sP99;
        if (stop) {
          out[key + "_lossy_psnr_db"] = r.lossyPSNR;
          out[key + "_exact_ms"] = r.exactMs;
        }
        if (scene == "video") {
          out[key + "_receipt_p50_ms"] = r.receiptP50;
          out[key + "_receipt_p99_ms"] = r.receiptP99;
        }
      }
    }
  }
  // Version 1's compression effort behind 100 Mbit/s: fixed at the fastest against
  // the one the session chooses.
  using vl::tile::Effort;
  if (!s.links.empty() && std::find(s.links.begin(), s.links.end(), links[1].name) == s.links.end()) return;
  if (std::find(s.versions.begin(), s.versions.end(), 1) == s.versions.end()) return;
  const std::pair<const char*, std::optional<Effort>> ways[] = {{"fastest", Effort::Fastest}, {"adaptive", std::nullopt}};
  for (const auto& [name, effort] : ways) {
    linkResult r = linkRate(s, *hostID, cert, effort, "video", links[1], 1, false);
    std::printf("%-40s %8s p/s   (%s KiB per update)\n",
                fmt::format("link 100Mbit/10ms video v1 {}", name).c_str(), fixed(r.fps).c_str(),
                fixed(r.kibPerUpdate).c_str());
    std::fflush(stdout);
    out[fmt::format("link_100mbit_{}_fps", name)] = r.fps;
    out[fmt::format("link_100mbit_{}_mb_per_update", name)] = r.kibPerUpdate * 1024 / 1e6;
  }
}

void runStatic(const settings& s, const vl::trust::Certificate& cert, json& out) {
  staticResult r = staticCPU(s, cert);
  std::printf("%-40s %8s %%    (%s%% after the first %s; %lld pictures)\n",
              "static screen host CPU 1920x1080", fixed(r.cpu, 2).c_str(), fixed(r.settledCPU, 2).c_str(),
              vl::FormatDuration(settleTime(s)).c_str(), static_cast<long long>(r.pictures));
  std::fflush(stdout);
  out["static_cpu_percent"] = r.cpu;
  out["static_settled_cpu_percent"] = r.settledCPU;
}

void runFlood(const settings& s, const vl::trust::Certificate& cert, json& out) {
  const floodResult calm = underFlood(s, cert, 0);
  std::printf("%-40s %8s p/s %9s\n", "flood: none (video 1920x1080)", fixed(calm.fps).c_str(),
              fixed(calm.hostCPU).c_str());
  out["flood_none_fps"] = calm.fps;
  out["flood_none_host_cpu_percent"] = calm.hostCPU;
  for (auto [name, sources] : {std::pair{"one", 1}, std::pair{"spread", 200}}) {
    const floodResult r = underFlood(s, cert, sources);
    // The host's CPU beyond the calm run's, per rogue handshake.
    const double secs = static_cast<double>(s.floodCount) / s.floodRate;
    const double msPer = (r.hostCPU - calm.hostCPU) / 100 * secs * 1000 / s.floodCount;
    std::printf("%-40s %8s p/s %9s   (%s%% of the calm rate; host +%s ms per rogue handshake)\n",
                fmt::format("flood: {} {}/s from {}", s.floodCount, s.floodRate, name).c_str(),
                fixed(r.fps).c_str(), fixed(r.hostCPU).c_str(),
                fixed(calm.fps > 0 ? r.fps / calm.fps * 100 : 0).c_str(), fixed(msPer, 3).c_str());
    std::fflush(stdout);
    out[fmt::format("flood_{}_fps", name)] = r.fps;
    out[fmt::format("flood_{}_host_cpu_percent", name)] = r.hostCPU;
    out[fmt::format("flood_{}_host_ms_per_handshake", name)] = msPer;
  }
}

}  // namespace

int main(int argc, char** argv) {
  settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--quick") {
      s.quick = true;
      s.scenes = {"video"};
      s.window = 1s;
      s.firstRuns = 3;
      s.inputFor = 1s;
      s.staticFor = 1s;
      s.floodCount = 50;
      s.linkSettle = 500ms;
      s.linkWindow = 1s;
      s.linkScenes = {"video"};
      s.keyRuns = 5;
    } else if (a == "--json") {
      s.jsonFile = value();
    } else if (a == "--cases") {
      s.cases = split(value());
    } else if (a == "--scenes") {
      s.scenes = split(value());
    } else if (a == "--link-scenes") {
      s.linkScenes = split(value());
    } else if (a == "--links") {
      s.links = split(value());
    } else if (a == "--versions") {
      s.versions.clear();
      for (const std::string& v : split(value())) {
        if (v != "1" && v != "2") usage();
        s.versions.push_back(std::stoi(v));
      }
    } else if (a == "--sizes") {
      s.sizes.clear();
      for (const std::string& wh : split(value())) {
        int w = 0, h = 0;
        if (std::sscanf(wh.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) usage();
        s.sizes.emplace_back(w, h);
      }
    } else if (a == "--host") {
      s.hostBin = value();
    } else if (a == "--source") {
      s.source = value();
      if (s.source != "pattern" && s.source != "x11") usage();
    } else {
      usage();
    }
  }
  auto runs = [&](const char* c) { return std::find(s.cases.begin(), s.cases.end(), c) != s.cases.end(); };

  auto dir = vl::sys::MakeTempDir("vl-e2e-bench-viewer-");
  if (!dir) die(dir.error().message());
  auto cert = vl::trust::Identity(*dir);
  if (!cert) die(cert.error().message());

  json out;
  out["quick"] = s.quick;
  out["host_flags"] = "-test-mode -control stdio -listen 127.0.0.1:0 -fps 60";
  out["source"] = s.source;
  out["cpus"] = std::thread::hardware_concurrency();
  std::printf("e2e_bench: vl-host -test-mode -fps 60, viewer in this process, %u CPUs shared%s\n\n",
              std::thread::hardware_concurrency(), s.quick ? " (quick: not a measurement)" : "");
  std::printf("%-40s %12s %9s %11s %11s %9s %9s\n", "case", "value", "host CPU%", "viewer CPU%", "host HWM MB",
              "host ms/p", "view ms/p");
  if (runs("pictures")) runPictures(s, *cert, out);
  if (runs("first")) runFirst(s, *cert, out);
  if (runs("receipt")) runReceipt(s, *cert, out);
  if (runs("static")) runStatic(s, *cert, out);
  if (runs("link")) runLink(s, *cert, out);
  if (runs("flood")) runFlood(s, *cert, out);
  if (runs("keypress")) runKeypress(s, out);
  (void)vl::sys::RemoveAll(*dir);

  if (!s.jsonFile.empty()) {
    std::ofstream f(s.jsonFile);
    f << out.dump(2) << "\n";
    if (!f) die("cannot write " + s.jsonFile);
  }
  return 0;
}
