// One end-to-end check of a host: connect with a pinned fingerprint, count and
// fingerprint the pictures, optionally send one input of each kind and a text and
// wait for their receipts, optionally check the synthetic orientation markers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "remote/client.h"

namespace vl::probe {

inline constexpr const char* kDefaultText = "vorla probe \xe4\xbd\xa0\xe5\xa5\xbd";

// The run's settings; zero or negative values take the defaults.
struct Config {
  std::string Addr;         // host and UDP port; required
  std::string Fingerprint;  // the host's, any NormalizeFingerprint form; required
  std::string Code;         // pairing code or host password
  std::string StateDir;     // the probe's identity; empty: a throwaway one
  int64_t Frames = 0;       // pictures to receive; default 3
  Duration Timeout{0};      // session deadline from the connection on; default 30 s
  Duration DialTimeout{0};  // connection deadline; default 15 s
  bool SendInput = false;
  std::string Text;  // default kDefaultText
  bool ForceV0 = false;
  bool ForceV1 = false;  // offer versions 1 and 0 only
  bool WantCursor = false;
  // Version 2: after the pictures, wait (within the deadline) until the picture
  // holds no lossy tile, and report how long that took.
  bool WaitExact = false;
  bool CheckMarkers = false;
  // Sees every picture on the picture task, after it was counted (may be empty).
  std::function<void(const tile::Frame&)> OnPicture;
};

// What the run saw.
struct Result {
  int Schema = 1;
  std::string Addr;
  bool Connected = false;
  int Protocol = 0;
  std::string HostName;
  std::vector<std::string> HostCaps;
  int Width = 0;
  int Height = 0;
  int64_t FirstFrameMS = 0;
  int64_t Frames = 0;
  int64_t Tiles = 0;
  std::string DigestFirst;
  std::string DigestLast;
  int64_t InputsSent = 0;
  int64_t Receipts = 0;
  int64_t ReceiptFailures = 0;
  std::optional<bool> MarkersOK;
  // Version 2 with WaitExact: whether the picture became exact, and how long after
  // the last of the pictures asked for (0 when it already was).
  std::optional<bool> Exact;
  int64_t ExactAfterMS = 0;
  // Version 2: the host refused the probe's address for a while (wrong codes);
  // how many seconds were left.
  std::optional<int64_t> LockedForS;
  int64_t DurationMS = 0;
  std::string Error;
};

// Runs one probe; the error is the verdict (empty: the host passed) and its text is
// also in Result::Error. ctx cancels everything.
std::pair<Result, vl::Error> Run(const Context& ctx, Config cfg);

// SHA-256 of the picture's pixel bytes as 64 lower-case hex digits.
std::string pictureDigest(const tile::Frame& f);

// Queues the test inputs, centred on a width by height picture, with op ids from
// firstOpID on, then the text; returns how many were queued and the first failure.
// note(id, true) runs just before an op id is queued, note(id, false) when queuing
// it failed, so the caller knows which receipts to expect before any can arrive.
std::pair<int64_t, vl::Error> sendInputs(remote::Client& c, int width, int height,
                                         std::string_view text, uint64_t firstOpID,
                                         const std::function<void(uint64_t, bool)>& note);

}  // namespace vl::probe
