// The input sink of test mode: stands in for the desktop's input injector, checks
// each input against the synthetic screen's size, keeps the latest inputs and texts
// in memory and writes one log line for each, so a viewer can drive a test-mode host
// end to end and a person can read what arrived. Its clipboard stands in for the
// desktop's the same way.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "clipboard/clipboard.h"
#include "input/input.h"

namespace vl::logsink {

// A pointer position outside the screen; the refusal wraps it as
// "logsink: pointer position outside the screen: X,Y on a WxH screen".
extern const Error ErrOutsideScreen;

// How many inputs and how many texts the sink keeps.
inline constexpr size_t Keep = 256;

// Unlike the real injector, which clamps positions to the screen, the sink refuses a
// position outside it, so a viewer that sends one gets a failed receipt.
// All methods may be called from any task.
class Sink final : public input::Injector, public input::TextInjector {
 public:
  // log may be null: then nothing is written, but everything is kept all the same.
  explicit Sink(std::shared_ptr<Logger> log = nullptr);

  // The screen size positions are checked against; a width of 0 checks nothing.
  void SetScreen(int w, int h);

  // Refuses an unknown kind ("logsink: unknown input kind N") and, once a screen
  // size is known, a position outside the screen (ErrOutsideScreen) for the kinds
  // that carry one; the "none" position always passes. A refused input is neither
  // kept nor logged.
  Error Inject(const input::Input& in) override;
  // Accepts any text; never fails.
  Error InjectText(std::string_view text) override;

  // Lines recorded since creation, inputs and texts together.
  uint64_t Count() const;
  // The latest recorded line ("input op=... " or "text \"...\""), empty before any.
  std::string Last() const;
  // The latest accepted inputs and texts, oldest first, at most Keep each.
  std::vector<input::Input> Inputs() const;
  std::vector<std::string> Texts() const;

 private:
  void record(std::string line);

  mutable std::mutex mu_;
  std::shared_ptr<Logger> log_;
  uint64_t n_ = 0;
  std::string last_;
  std::deque<input::Input> inputs_;
  std::deque<std::string> texts_;
  int w_ = 0;
  int h_ = 0;
};

// The clipboard of test mode: each text set here (a viewer's, or one the controller
// puts there as if copied on the host) becomes its text, is logged whole on one
// line ("TEST CLIPBOARD: 5 bytes \"hello\"") and goes to the watchers at once, on
// the caller's task; two Set calls do not overlap.
class Clipboard final : public clipboard::Clipboard {
 public:
  explicit Clipboard(std::shared_ptr<Logger> log = nullptr);

  // clipboard::Check's errors, or ErrClosed after Close.
  Error Set(std::string text) override;
  void Close() override;

  // The latest text; empty before any.
  std::string Text() const;
  // Texts set so far.
  uint64_t Count() const;

 private:
  std::shared_ptr<Logger> log_;
  std::mutex setMu_;  // one Set at a time, so the watchers hear them in order
  mutable std::mutex mu_;
  std::string text_;
  uint64_t n_ = 0;
  bool closed_ = false;
};

}  // namespace vl::logsink
