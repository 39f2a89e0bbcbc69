// Viewer input turned into X11 input through XTest: pointer positions in pixels of
// the shared picture moved onto the shared monitor's rectangle of its X screen,
// buttons and wheels as X buttons, the wire's key codes onto the keyboard as XKB
// describes it at that moment (letters and digits by their character, every other
// code by its place: docs/keyboard.md), and texts typed keysym by keysym whatever
// the keyboard's group and Caps Lock. The X headers stay in the platform file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "input/input.h"

namespace vl::inject {

// The X keysym of a key code as the wire carries it (a Windows virtual-key code in
// the low byte, bit 8 for the extended key: right Control and Alt, keypad Enter);
// 0 for a code that has none. The injector goes by it for keys that have no place
// of their own on the keyboard (media keys).
uint32_t KeysymOf(int32_t arg);

// Where pointer positions land: a rectangle of one X screen's root window.
struct XTarget {
  int Screen = 0;
  int32_t X = 0, Y = 0, W = 0, H = 0;
};

// Owns one connection to the X server, used only under its lock, so Inject and
// InjectText may come from any thread.
class XInjector final : public input::Injector, public input::TextInjector {
 public:
  // Lets go of the keys and buttons it pressed and did not let go of, and gives back
  // the keys a text borrowed.
  ~XInjector() override;
  XInjector(const XInjector&) = delete;
  XInjector& operator=(const XInjector&) = delete;

  // Lets go of what it holds on the server as the destructor does, without waiting
  // for the server to answer, and releases the connection; Inject and InjectText
  // fail afterwards. Bounded even on a server that stopped answering: a call that
  // hangs on one keeps the lock for at most a moment before the connection is cut
  // under it (and what it held is then the server's to keep). Any number of times,
  // from any task.
  void Close();

  void SetTarget(const XTarget& t);
  XTarget Target();

  // Buttons 0, 1, 2 are X's left (1), right (3) and middle (2); 120 units of
  // wheel are one click of buttons 4/5 (vertical) or 6/7 (horizontal), and what is
  // left over counts towards the next turn.
  Error Inject(const input::Input& in) override;
  // Each character through the key that types it in the keyboard's group in
  // effect, with Caps Lock and the other locked modifiers as they are, holding
  // Shift, the third level's key (AltGr) or both when needed; modifier keys this
  // injector holds are let go for the text and pressed again after it. A
  // character the keyboard map lacks goes through a key that has nothing mapped,
  // given that keysym until the next text or until the injector closes: clients
  // that look a key up only when they handle it still find the character there.
  // When the text lacks more characters than there are such keys, the lent keys
  // are lent again in turn, each once the server has delivered its earlier
  // presses, so a text of any length types whole.
  Error InjectText(std::string_view text) override;

 private:
  struct conn;
  friend Result<std::unique_ptr<XInjector>> OpenX();
  XInjector();
  Error button(const input::Input& in, unsigned b, bool down);
  Error wheel(const input::Input& in, int32_t& rest, int32_t delta, unsigned up, unsigned down);
  Error moveTo(int32_t x, int32_t y);
  Error key(int32_t arg, bool down);
  // The key for a key code (an Arg) with the keyboard's modifiers and group as
  // they are: the key itself, Shift to hold for its press (a digit on the
  // shifted level), or, for a letter or digit the layout lacks, the keysym to
  // type instead.
  struct keyChoice {
    unsigned char key = 0;
    unsigned char shift = 0;
    unsigned long text = 0;
  };
  Result<keyChoice> chooseKey(int32_t arg, unsigned mods, int group);
  Error typeChars(std::u32string_view chars);
  Error flush(const char* what);

  // A lock Close can give up waiting for. Built on a plain mutex and a condition
  // variable rather than std::timed_mutex, whose timed wait (pthread's clocklock)
  // ThreadSanitizer does not see, so that its unlock looked unowned.
  class waitableMutex {
   public:
    void lock() {
      std::unique_lock l(m_);
      cv_.wait(l, [this] { return !held_; });
      held_ = true;
    }
    bool try_lock() {
      std::lock_guard l(m_);
      if (held_) return false;
      held_ = true;
      return true;
    }
    template <typename Rep, typename Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
      std::unique_lock l(m_);
      if (!cv_.wait_for(l, d, [this] { return !held_; })) return false;
      held_ = true;
      return true;
    }
    void unlock() {
      {
        std::lock_guard l(m_);
        held_ = false;
      }
      cv_.notify_one();
    }

   private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
  };

  waitableMutex mu_;
  std::unique_ptr<conn> c_;  // guarded by mu_; null once closed
  std::atomic<int> fd_{-1};  // the connection's socket, for Close to cut; -1 once cut
  XTarget target_;           // guarded by mu_
  int32_t restV_ = 0, restH_ = 0;
};

// An injector on the display DISPLAY names, aimed at its default screen.
Result<std::unique_ptr<XInjector>> OpenX();

}  // namespace vl::inject
