/*
 * Formats one probe::Result in two ways: as lines for people and as a JSON object for scripts.
 * Both leave out optional parts that have no value, but the text stops early for a failed
 * connection, while the JSON keeps its basic members and can carry the error.
 */
#include "report.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace vl::probecli {

namespace {

// A digest shorter than 16 characters, even an empty one, comes back whole.
std::string prefix16(const std::string& digest) { return digest.substr(0, 16); }

}  // namespace

std::string textReport(const probe::Result& r) {
  std::string out = fmt::format("connected: {}\n", r.Connected);
  if (!r.Connected) return out;
  out += fmt::format("protocol: {}\n", r.Protocol);
  if (!r.HostName.empty()) {
    // The name comes from the host, so control characters are escaped to keep it on this one line.
    out += fmt::format("host: {} [{}]\n", EscapeControls(r.HostName), fmt::join(r.HostCaps, " "));
  }
  out += fmt::format("screen: {}x{}\n", r.Width, r.Height);
  out += fmt::format("first picture: {} ms\n", r.FirstFrameMS);
  out += fmt::format("frames: {} ({} tile updates)\n", r.Frames, r.Tiles);
  out += fmt::format("digest first/last: {} / {}\n", prefix16(r.DigestFirst), prefix16(r.DigestLast));
  if (r.InputsSent > 0) {
    out += fmt::format("inputs: {} sent, {} receipts, {} failed\n", r.InputsSent, r.Receipts,
                       r.ReceiptFailures);
  }
  // Tests whether the check has a result, not what it was: a false one prints "markers: false".
  if (r.MarkersOK) out += fmt::format("markers: {}\n", *r.MarkersOK);
  if (r.Exact) out += fmt::format("exact: {} (after {} ms)\n", *r.Exact, r.ExactAfterMS);
  out += fmt::format("duration: {} ms\n", r.DurationMS);
  return out;
}

std::string jsonReport(const probe::Result& r) {
  // The ordered type keeps members in the order they are added here; the plain json type would
  // sort them by name.
  nlohmann::ordered_json j;
  j["schema"] = r.Schema;
  j["addr"] = r.Addr;
  j["connected"] = r.Connected;
  j["protocol"] = r.Protocol;
  if (!r.HostName.empty()) j["hostName"] = r.HostName;
  if (!r.HostCaps.empty()) j["hostCaps"] = r.HostCaps;
  j["width"] = r.Width;
  j["height"] = r.Height;
  j["firstFrameMs"] = r.FirstFrameMS;
  j["frames"] = r.Frames;
  j["tiles"] = r.Tiles;
  j["digestFirst"] = r.DigestFirst;
  j["digestLast"] = r.DigestLast;
  j["inputsSent"] = r.InputsSent;
  j["receipts"] = r.Receipts;
  j["receiptFailures"] = r.ReceiptFailures;
  if (r.MarkersOK) j["markersOk"] = *r.MarkersOK;
  if (r.Exact) {
    j["exact"] = *r.Exact;
    j["exactAfterMs"] = r.ExactAfterMS;
  }
  // Appears only in the JSON; the text report has no line for it.
  if (r.LockedForS) j["lockedForS"] = *r.LockedForS;
  j["durationMs"] = r.DurationMS;
  if (!r.Error.empty()) j["error"] = r.Error;
  // Text from the command line or the network may not be UTF-8; such bytes become
  // U+FFFD rather than failing the report.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace vl::probecli
