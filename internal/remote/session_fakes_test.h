// Stand-ins for a session's surroundings: a connection with its control stream and
// picture streams, screens whose pictures and set-up a test controls, and a viewer's
// reading of the updates.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/stream.h"
#include "proto/proto.h"
#include "quic/quic.h"
#include "remote/session_internal.h"
#include "testsupport/pipe.h"
#include "tile/tile.h"

namespace vl::remote::fakes {

using testsupport::NewPipePair;
using testsupport::PipeEnd;

// The host's end of a control stream over an in-memory pipe. The viewer's end
// counts what it sends, so that a test can wait until the host has read all of it
// and is waiting for more (which, for the control reader, means it has acted on
// every message).
class Control final : public controlStream {
 public:
  Control() {
    auto [host, viewer] = NewPipePair();
    host_ = host;
    viewer_ = viewer;
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    {
      std::lock_guard lk(mu_);
      waiting_ = true;
    }
    cv_.notify_all();
    Result<size_t> n = host_->Read(buf);
    std::lock_guard lk(mu_);
    waiting_ = false;
    if (n.ok()) read_ += *n;
    return n;
  }
  Error Write(std::span<const uint8_t> data) override {
    {
      std::lock_guard lk(mu_);
      if (writeErr) return writeErr;
    }
    return host_->Write(data);
  }
  void SetReadDeadline(std::optional<TimePoint> t) override {
    std::lock_guard lk(mu_);
    deadlines.push_back(t);
  }

  // Ends both directions with err, as the end of the connection does.
  void Break(const Error& err) {
    host_->in().CloseWithError(err, true);
    host_->out().CloseWithError(err);
  }

  // The viewer's side.
  class ToHost final : public Writer {
   public:
    explicit ToHost(Control* c) : c_(c) {}
    Error Write(std::span<const uint8_t> data) override {
      std::lock_guard lk(c_->mu_);
      c_->written_ += data.size();
      return c_->viewer_->Write(data);
    }

   private:
    Control* c_;
  };
  Writer& toHost() { return toHost_; }
  Reader& fromHost() { return *viewer_; }
  // The viewer ends its sending direction: the host reads the end of the stream.
  void CloseFromViewer() { viewer_->CloseWrite(); }

  // True once the host has read everything sent so far and waits in Read again.
  bool AwaitDrained(Duration limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return waiting_ && read_ == written_; });
  }

  std::vector<std::optional<TimePoint>> Deadlines() {
    std::lock_guard lk(mu_);
    return deadlines;
  }
  void FailWrites(Error e) {
    std::lock_guard lk(mu_);
    writeErr = std::move(e);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  size_t read_ = 0, written_ = 0;
  std::vector<std::optional<TimePoint>> deadlines;
  Error writeErr;
  std::shared_ptr<PipeEnd> host_, viewer_;
  ToHost toHost_{this};
};

// One picture stream as the host used it.
struct Update final : public updateStream {
  Error Write(std::span<const uint8_t> data) override {
    std::lock_guard lk(mu);
    if (writeErr) return writeErr;
    ++writes;
    bytes.insert(bytes.end(), data.begin(), data.end());
    return Error();
  }
  Error Close() override {
    std::lock_guard lk(mu);
    closed = true;
    return Error();
  }
  void CancelWrite(uint64_t code) override {
    std::lock_guard lk(mu);
    if (!reset) reset = code;
  }
  void SetWriteDeadline(std::optional<TimePoint> t) override {
    std::lock_guard lk(mu);
    deadline = t;
  }

  std::mutex mu;
  Error writeErr;
  int writes = 0;
  std::vector<uint8_t> bytes;
  bool closed = false;
  std::optional<uint64_t> reset;
  std::optional<TimePoint> deadline;
};

// A connection with a control stream the viewer may open, and picture streams.
class Conn final : public quic::Connection, public sessionTransport {
 public:
  std::string addr = "192.0.2.7:40000";
  std::string protocol = "vorla/1";
  std::vector<std::vector<uint8_t>> certs = {{0x30, 0x03, 0x02, 0x01, 0x07}};
  const std::shared_ptr<Control> control = std::make_shared<Control>();
  // What the transport reports of the path (all zero: nothing measured yet).
  quic::Conn::PathStats pathStats;

  std::string RemoteAddr() const override { return addr; }
  quic::Conn::PathStats path() const override { return pathStats; }
  void CloseWithError(uint64_t code, std::string_view reason) override {
    end(quic::CloseCause{quic::CloseCause::Kind::Application, code, std::string(reason), false});
  }
  quic::CloseCause Cause() const override {
    std::lock_guard lk(mu_);
    return cause_;
  }

  Result<std::shared_ptr<controlStream>> acceptControl(const Context& ctx) override {
    std::unique_lock lk(mu_);
    ++accepting_;
    ++acceptCalls_;
    cv_.notify_all();
    ctx.Wait(cv_, lk, [&] { return opened_ || cause_.Ended(); });
    --accepting_;
    if (cause_.Ended()) return cause_.ToError();
    if (!opened_) return Wrap(ctx.Err(), "fake: accept stream");
    return std::shared_ptr<controlStream>(control);
  }
  Result<std::shared_ptr<updateStream>> openUpdate() override {
    std::lock_guard lk(mu_);
    if (cause_.Ended()) return cause_.ToError();
    if (noStreams_) return quic::ErrStreamLimit;
    auto u = std::make_shared<Update>();
    u->writeErr = writeErr_;
    updates_.push_back(u);
    cv_.notify_all();
    return std::shared_ptr<updateStream>(u);
  }
  std::string alpn() const override { return protocol; }
  std::vector<std::vector<uint8_t>> peerCertificates() const override { return certs; }
  void onEnded(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      if (!cause_.Ended()) {
        onEnd_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  // ---- the test's side ----

  // Whether the viewer opens the control stream (it has, unless told otherwise).
  void SetOpened(bool opened) {
    {
      std::lock_guard lk(mu_);
      opened_ = opened;
    }
    cv_.notify_all();
  }
  bool AwaitAccepting(Duration limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return accepting_ > 0; });
  }
  // The viewer closes the connection.
  void CloseByPeer(uint64_t code, std::string reason) {
    end(quic::CloseCause{quic::CloseCause::Kind::Application, code, std::move(reason), true});
  }
  bool AwaitEnded(Duration limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return cause_.Ended(); });
  }
  bool AwaitUpdates(size_t n, Duration limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return updates_.size() >= n; });
  }
  std::vector<std::shared_ptr<Update>> Updates() {
    std::lock_guard lk(mu_);
    return updates_;
  }
  void SetNoStreams(bool none) {
    std::lock_guard lk(mu_);
    noStreams_ = none;
  }
  void SetWriteErr(Error e) {
    std::lock_guard lk(mu_);
    writeErr_ = std::move(e);
  }
  int AcceptCalls() {
    std::lock_guard lk(mu_);
    return acceptCalls_;
  }
  int Closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }

 private:
  void end(quic::CloseCause c) {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lk(mu_);
      ++closes_;
      if (cause_.Ended()) return;
      cause_ = std::move(c);
      run.swap(onEnd_);
    }
    cv_.notify_all();
    control->Break(quic::ErrConnClosed);
    for (auto& fn : run) fn();
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  quic::CloseCause cause_;
  bool opened_ = true;
  int accepting_ = 0;
  int acceptCalls_ = 0;
  int closes_ = 0;
  bool noStreams_ = false;
  Error writeErr_;
  std::vector<std::shared_ptr<Update>> updates_;
  std::vector<std::function<void()>> onEnd_;
};

// A screen whose picture the test paints tile by tile.
class Screen : public tile::Source {
 public:
  Screen(int w, int h) : pic_(w, h) {}

  Error Grab(tile::Frame& f) override {
    std::lock_guard lk(mu_);
    ++grabs_;
    if (grabErr_) return grabErr_;
    if (f.W != pic_.W || f.H != pic_.H) return Error("fake: frame of the wrong size");
    f.Pix = pic_.Pix;  // same size: no allocation
    return Error();
  }
  std::pair<int, int> Size() override {
    std::lock_guard lk(mu_);
    return {pic_.W, pic_.H};
  }

  // Gives every pixel of tile i a new colour.
  void Paint(int i) {
    std::lock_guard lk(mu_);
    tile::Rect r = pic_.TileRect(i);
    ++paint_;
    for (int y = r.Y; y < r.Y + r.H; ++y) {
      for (int x = r.X; x < r.X + r.W; ++x) {
        uint8_t* p = pic_.Pix.data() + (static_cast<size_t>(y) * pic_.W + x) * 4;
        p[0] = static_cast<uint8_t>(paint_);
        p[1] = static_cast<uint8_t>(paint_ * 7 + i);
        p[2] = static_cast<uint8_t>(x ^ y);  // several colours per tile
        p[3] = 255;
      }
    }
  }
  // The screen shows pic again (of the same size).
  void Restore(const tile::Frame& pic) {
    std::lock_guard lk(mu_);
    pic_ = pic;
  }
  void SetGrabErr(Error e) {
    std::lock_guard lk(mu_);
    grabErr_ = std::move(e);
  }
  int Grabs() {
    std::lock_guard lk(mu_);
    return grabs_;
  }
  tile::Frame Picture() {
    std::lock_guard lk(mu_);
    return pic_;
  }

 protected:
  std::mutex mu_;
  tile::Frame pic_;
  Error grabErr_;
  int grabs_ = 0;
  int paint_ = 0;
};

// A desktop screen: it can look at its set-up again and draw the pointer.
class Desktop final : public Screen, public tile::Refresher, public tile::CursorSetter {
 public:
  using Screen::Screen;

  Result<bool> Refresh() override {
    std::lock_guard lk(mu_);
    ++refreshes_;
    if (refreshErr_) return refreshErr_;
    if (!changed_) return false;
    changed_ = false;
    if (next_.first != pic_.W || next_.second != pic_.H) pic_ = tile::Frame(next_.first, next_.second);
    return true;
  }
  void SetCursorVisible(bool on) override {
    std::lock_guard lk(mu_);
    cursor_.push_back(on);
  }

  // The screen moves or takes size w by h (black), as the next Refresh finds out.
  void Change(int w, int h) {
    std::lock_guard lk(mu_);
    changed_ = true;
    next_ = {w, h};
  }
  void SetRefreshErr(Error e) {
    std::lock_guard lk(mu_);
    refreshErr_ = std::move(e);
  }
  int Refreshes() {
    std::lock_guard lk(mu_);
    return refreshes_;
  }
  std::vector<bool> Cursor() {
    std::lock_guard lk(mu_);
    return cursor_;
  }

 private:
  bool changed_ = false;
  std::pair<int, int> next_;
  Error refreshErr_;
  int refreshes_ = 0;
  std::vector<bool> cursor_;
};

// Records every input and text; Inject can be made to fail.
class Typist final : public input::Injector, public input::TextInjector {
 public:
  Error Inject(const input::Input& in) override {
    std::lock_guard lk(mu_);
    inputs_.push_back(in);
    return injectErr_;
  }
  Error InjectText(std::string_view text) override {
    std::lock_guard lk(mu_);
    texts_.emplace_back(text);
    return Error();
  }
  std::vector<input::Input> Inputs() {
    std::lock_guard lk(mu_);
    return inputs_;
  }
  std::vector<std::string> Texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<input::Input> inputs_;
  std::vector<std::string> texts_;
  Error injectErr_;
};

// What a viewer makes of one update: its header and the tiles it carries.
struct Seen {
  proto::PictureHeader header;
  std::vector<int> tiles;  // in record order
  size_t payload = 0;
};

// Reads an update's bytes the way a viewer does, applying its tiles to picture
// (made anew when the size differs).
inline Seen ViewUpdate(std::span<const uint8_t> bytes, tile::Frame& picture) {
  Seen s;
  auto h = proto::ParsePictureHeader(bytes);
  EXPECT_TRUE(h.ok()) << h.error().message();
  if (!h) return s;
  s.header = *h;
  if (picture.W != h->W || picture.H != h->H) picture = tile::Frame(h->W, h->H);
  auto payload = bytes.subspan(proto::PictureHeaderSize);
  s.payload = payload.size();
  auto rects = tile::Decode(picture, payload);
  EXPECT_TRUE(rects.ok()) << rects.error().message();
  if (!rects) return s;
  for (const tile::Rect& r : *rects) {
    s.tiles.push_back(r.Y / tile::TileSize * picture.Cols() + r.X / tile::TileSize);
  }
  return s;
}

inline std::vector<int> Range(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
  return v;
}

}  // namespace vl::remote::fakes
