/*
 * Turns the command line into a probe::Config, runs the probe once, and reports the outcome as
 * output and exit code. newFlagSet binds the flags to an options object, which realMain completes
 * and passes to run. The report and the pass line go to out, and everything else goes to err. The
 * exit code is 0 for a pass or -version, 1 when the run, the save or the writing of the report
 * fails, and 2 for a usage error.
 */
#include "realmain.h"

#include <mutex>
#include <ostream>

#include "base/addr.h"
#include "base/version.h"
#include "interrupt.h"
#include "report.h"
#include "savepng.h"

namespace vl::probecli {

using namespace std::chrono_literals;

// The set keeps pointers into o, so o must outlive it and stay in place until Parse is done. The
// frame count is parsed into o.frames and reaches the Config only when realMain copies it.
std::unique_ptr<FlagSet> newFlagSet(options& o, std::ostream& out) {
  auto fs = std::make_unique<FlagSet>("vl-probe", out);
  probe::Config& c = o.cfg;
  fs->String("addr", &c.Addr, "",
             "host address, e.g. 192.0.2.10:7000 (port 7000 when none is given)");
  fs->String("fingerprint", &c.Fingerprint, "",
             "the host's certificate SHA-256 fingerprint (the identity vl-host prints when it "
             "starts)");
  fs->String("code", &c.Code, "", "the pairing code the host shows");
  fs->String("state-dir", &c.StateDir, "",
             "directory for this probe's identity (default: a temporary one)");
  fs->Int("frames", &o.frames, 3, "number of pictures to receive");
  fs->Dur("timeout", &c.Timeout, 30s, "overall deadline");
  fs->Bool("input", &c.SendInput, false,
           "send one of each kind of input and a text, and wait for the receipts");
  fs->String("text", &c.Text, "", "text to send with -input (default: a short test phrase)");
  fs->Bool("v0", &c.ForceV0, false, "speak the original protocol instead of version 2");
  fs->Bool("v1", &c.ForceV1, false, "speak protocol version 1 instead of version 2");
  fs->Bool("exact", &c.WaitExact, false,
           "after the pictures, wait until lossy tiles are refined to exact pixels and say how long it took");
  fs->Bool("cursor", &c.WantCursor, false, "ask the host to draw the pointer into the picture");
  fs->Bool("markers", &c.CheckMarkers, false,
           "check the orientation markers of a synthetic host (fails against a real desktop)");
  fs->Bool("json", &o.json, false, "print the result as one line of JSON");
  fs->String("save", &o.save, "",
             "write the last picture received to this PNG file (also when the run fails)");
  fs->Bool("version", &o.version, false, "print the version and exit");
  return fs;
}

int realMain(const Context& parent, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err, runFn run) {
  options o;
  auto fs = newFlagSet(o, err);
  // The parser has already written its message or the usage to err, so nothing is added here.
  if (fs->Parse(args)) return 2;
  // Must come before the required-flag check, so that -version works without an address.
  if (o.version) {
    out << "vl-probe " << Version << "\n" << std::flush;
    return 0;
  }
  if (o.cfg.Addr.empty() || o.cfg.Fingerprint.empty()) {
    err << "vl-probe: -addr and -fingerprint are required\n" << std::flush;
    return 2;
  }
  o.cfg.Addr = WithDefaultPort(o.cfg.Addr);
  // Lives until the function returns, because the run uses its context.
  interruptScope interrupt(parent);
  o.cfg.Frames = o.frames;
  if (!run) run = [](const Context& ctx, const probe::Config& c) { return probe::Run(ctx, c); };
  // -save keeps a copy of every picture as it comes; the last one is written once
  // the run is over, whatever its verdict.
  std::mutex lastMu;
  // A width of 0 means that no picture has arrived.
  tile::Frame last;
  if (!o.save.empty()) {
    // The lambda refers to locals of this function, so run must not call it after returning. The
    // pixels are copied because last has to outlive the frame passed in, and the lock allows the
    // call to come from another thread.
    o.cfg.OnPicture = [&](const tile::Frame& f) {
      std::lock_guard lk(lastMu);
      last.W = f.W;
      last.H = f.H;
      last.Pix.assign(f.Pix.begin(), f.Pix.end());
    };
  }
  auto [res, runErr] = run(interrupt.ctx(), o.cfg);
  // Printed before the save is tried, so a file that cannot be written does not cost the report.
  out << (o.json ? jsonReport(res) : textReport(res)) << std::flush;
  Error saveErr;
  if (!o.save.empty()) {
    std::lock_guard lk(lastMu);
    if (last.W == 0) {
      err << "vl-probe: no picture arrived, so none was saved\n" << std::flush;
      saveErr = Error("vl-probe: -save: no picture arrived");
    } else if (Error e = savePNG(o.save, last)) {
      err << e.message() << "\n" << std::flush;
      saveErr = e;
    } else {
      err << "vl-probe: saved the last picture (" << last.W << "x" << last.H << ") to " << o.save
          << "\n" << std::flush;
    }
  }
  // The run's own error wins; a failed save only decides the verdict of a run that otherwise
  // passed.
  if (!runErr) runErr = saveErr;
  if (runErr) {
    err << "FAIL: " << runErr.message() << "\n" << std::flush;
    return 1;
  }
  if (!o.json) out << "OK: the probe passed\n" << std::flush;
  // A script reads the verdict from the report; a pass it never got to see (standard
  // output closed or full) is no pass.
  if (!out) {
    err << "vl-probe: the report could not be written to standard output\n" << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace vl::probecli
