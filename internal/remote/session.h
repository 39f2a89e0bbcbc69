// The host side of one viewer connection: admission, the welcome, then the picture
// pump beside the control-stream reader; the listener viewers connect to; and the
// host-wide boost of the picture rate while a viewer is active.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "input/dedup.h"
#include "input/input.h"
#include "quic/quic.h"
#include "remote/options.h"
#include "tile/tile.h"
#include "trust/trust.h"

namespace vl::remote {

// "remote: viewer refused": Serve turned the viewer away itself (gate full, verdict
// refused, verification required). Compared by identity, also when wrapped.
extern const Error ErrViewerRefused;

// The cause of a session that ended because the screen is outside what the
// protocol carries (at the welcome, or after a change of size); the viewer is
// told the session's error as the close reason.
extern const Error ErrScreenSize;  // "remote: screen size outside what the protocol carries"
// Whether a w by h screen fits a picture of the protocol: each side from 1 to
// proto::MaxPictureSide and at most proto::MaxPictureArea pixels in all.
bool ScreenFits(int w, int h);

// Runs one viewer session on conn until it ends, and returns no error when the
// viewer went away cleanly. ctx ends the session when cancelled. dedup is the host's
// record of answered op ids and may be null (every op is then applied). The session
// closes conn on every way out: code 0 "session ended" unless a refusal closed it;
// it returns only once its control reader has stopped, so nothing of the session
// (its injector above all) is used after it returns. Its rules read opts.Time.
Error Serve(const Context& ctx, std::shared_ptr<Conn> conn, std::shared_ptr<tile::Source> source,
            std::shared_ptr<input::Injector> injector, std::shared_ptr<input::Dedup> dedup,
            Options opts);

// Listens for viewers on the UDP address addr ("host:port"; port 0 picks one) with
// the host's identity, offering protocol versions up to highestVersion. admit, when
// set, is the listener's first word on each new client (quic::TlsConfig::admit).
Result<std::shared_ptr<quic::Listener>> listen(
    std::string_view addr, int highestVersion, const trust::Certificate& identity,
    std::function<quic::Admission(std::string_view address, bool validated)> admit = nullptr);

// Raises the picture rate of every session of a host for a while after viewer
// activity. Shared by all sessions; Touch and RateAt may run in any task.
struct Boost {
  int Base = 0;    // kept for callers that store a base here; RateAt takes its own
  int Active = 0;  // the raised rate
  Duration Hold{0};  // how long a raise lasts; 0 or less: 2 s
  // Monotonic, so that a step of the wall clock neither prolongs nor cuts a raise;
  // not set: RealTime().
  const TimeSource* clock = nullptr;
  std::atomic<int64_t> last{0};  // ns on that clock's scale of the last Touch; 0: never

  // The rate to use now for the base rate base.
  int RateAt(int base) const;
  // Records activity now.
  void Touch();
};

}  // namespace vl::remote
