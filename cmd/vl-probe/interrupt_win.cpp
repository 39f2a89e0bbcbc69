// Windows: the console runs control handlers on a thread of its own, so the handler
// may cancel the context directly.
#include <windows.h>

#include <mutex>
#include <tuple>

#include "interrupt.h"

namespace vl::probecli {

namespace {
std::mutex gMu;
Canceler* gCancel = nullptr;

BOOL WINAPI onCtrl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lk(gMu);
  if (!gCancel) return FALSE;
  (*gCancel)();
  return TRUE;
}
}  // namespace

struct interruptScope::state {
  Canceler cancel;
};

interruptScope::interruptScope(const Context& parent) : st_(std::make_unique<state>()) {
  std::tie(ctx_, st_->cancel) = WithCancel(parent);
  {
    std::lock_guard lk(gMu);
    gCancel = &st_->cancel;
  }
  SetConsoleCtrlHandler(onCtrl, TRUE);
}

interruptScope::~interruptScope() {
  SetConsoleCtrlHandler(onCtrl, FALSE);
  std::lock_guard lk(gMu);
  gCancel = nullptr;
}

}  // namespace vl::probecli
