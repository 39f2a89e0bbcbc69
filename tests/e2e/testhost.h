// What the end-to-end tests share: a temporary directory and a test-mode vl-host
// driven as a controller drives it. The including test defines VL_HOST_BIN.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/sys.h"
#include "child.h"

namespace vl::e2e {

using namespace std::chrono_literals;

// Generous: sanitizer builds start slowly; only a real fault makes a wait run out.
constexpr Duration patience = 30s;

// A directory under the system's temporary one, removed with everything in it.
class tempDir {
 public:
  tempDir() {
    auto d = sys::MakeTempDir("vl-probe-e2e-");
    if (!d) {
      ADD_FAILURE() << d.error().message();
      return;
    }
    path_ = *d;
  }
  ~tempDir() {
    if (!path_.empty()) (void)sys::RemoveAll(path_);
  }
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  const std::string& path() const { return path_; }
  // A new directory below this one.
  std::string sub(const std::string& name) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

// A test-mode host driven as a controller drives it: events read from its standard
// output, log lines from its standard error.
class host {
 public:
  // Starts the host with its temporary directory at tmp and waits for "ready".
  static std::unique_ptr<host> start(std::vector<std::string> args, const std::string& tmp) {
    std::unique_ptr<host> h = launch(std::move(args), tmp);
    if (!h || !h->awaitReady()) return nullptr;
    return h;
  }
  // The first half of start, for hosts started together: awaitReady is the second.
  static std::unique_ptr<host> launch(std::vector<std::string> args, const std::string& tmp) {
    std::vector<std::string> all{"-test-mode", "-listen", "127.0.0.1:0"};
    all.insert(all.end(), args.begin(), args.end());
    auto c = Child::Start(VL_HOST_BIN, all, {"TMPDIR=" + tmp});
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return nullptr;
    }
    return std::unique_ptr<host>(new host(std::move(*c)));
  }
  bool awaitReady() {
    ready_ = await([](const nlohmann::json& e) { return e.value("event", "") == "ready"; });
    return !ready_.empty();
  }

  const nlohmann::json& ready() const { return ready_; }
  std::string addr() const { return ready_.value("listen", ""); }
  std::string fingerprint() const { return ready_.value("identity", ""); }

  // The next event that pred accepts. Events read on the way are kept for later calls.
  nlohmann::json await(const std::function<bool(const nlohmann::json&)>& pred) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (pred(*it)) {
        nlohmann::json e = std::move(*it);
        kept_.erase(it);
        return e;
      }
    }
    for (;;) {
      auto l = c_->OutLine(patience);
      if (!l) {
        ADD_FAILURE() << "no such event from the host: " << l.error().message();
        return nlohmann::json::object();
      }
      nlohmann::json e = nlohmann::json::parse(*l, nullptr, false);
      if (e.is_discarded()) {
        ADD_FAILURE() << "the host wrote a line that is not JSON: " << *l;
        continue;
      }
      if (pred(e)) return e;
      kept_.push_back(std::move(e));
    }
  }

  // Sends cmd with a fresh id and returns its answer.
  nlohmann::json command(nlohmann::json cmd) {
    const std::string id = fmt::format("c{}", ++lastID_);
    cmd["id"] = id;
    if (Error err = c_->Write(cmd.dump() + "\n")) {
      ADD_FAILURE() << err.message();
      return nlohmann::json::object();
    }
    return await([&](const nlohmann::json& e) { return e.value("id", "") == id; });
  }

  // Opens a pairing window and returns its code.
  std::string pairCode() {
    nlohmann::json e = command({{"cmd", "pair"}});
    EXPECT_EQ(e.value("event", ""), "pairing") << e;
    return e.value("code", "");
  }

  // The names of the events not yet taken, up to now: the controller's events come
  // in order, so whatever happened before this call came before the answer to the
  // status command it sends. They are forgotten.
  std::vector<std::string> eventsSoFar() {
    command({{"cmd", "status"}});
    std::vector<std::string> names;
    for (const nlohmann::json& e : kept_) names.push_back(e.value("event", ""));
    kept_.clear();
    return names;
  }

  // The next admission decision: a "connected" or a "denied" event.
  nlohmann::json admission() {
    return await([](const nlohmann::json& e) {
      std::string ev = e.value("event", "");
      return ev == "connected" || ev == "denied";
    });
  }

  // What the host logged as received input for the viewer at viewerAddr: the text
  // after marker ("TEST INPUT: ", or "TEST CLIPBOARD: " for what its clipboard
  // took) of each line between that viewer's connected and disconnected log lines.
  std::vector<std::string> loggedInputs(const std::string& viewerAddr,
                                        const std::string& marker = "TEST INPUT: ") {
    const std::string connected = " viewer " + viewerAddr + " connected ";
    const std::string disconnected = " viewer " + viewerAddr + " disconnected";
    std::vector<std::string> inputs;
    bool in = false;
    for (;;) {
      Result<std::string> l = Error("e2e: no line");
      if (!logged_.empty()) {
        l = std::move(logged_.front());
        logged_.pop_front();
      } else {
        l = c_->ErrLine(patience);
      }
      if (!l) {
        ADD_FAILURE() << "the host did not log the end of " << viewerAddr << ": " << l.error().message();
        return inputs;
      }
      if (!in) {
        in = l->find(connected) != std::string::npos;
        continue;
      }
      if (l->find(disconnected) != std::string::npos) return inputs;
      if (auto at = l->find(marker); at != std::string::npos) inputs.push_back(l->substr(at + marker.size()));
    }
  }

  // Waits up to timeout for a line of the host's log that holds text. The lines read
  // on the way are kept for loggedInputs.
  bool awaitLog(const std::string& text, Duration timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) return false;
      auto l = c_->ErrLine(std::chrono::duration_cast<Duration>(left));
      if (!l) return false;
      logged_.push_back(*l);
      if (l->find(text) != std::string::npos) return true;
    }
  }

  // Stops the host by command; its exit code.
  int stop() {
    if (Error err = c_->Write("{\"cmd\":\"stop\"}\n")) ADD_FAILURE() << err.message();
    nlohmann::json stopped = await([](const nlohmann::json& e) { return e.value("event", "") == "stopped"; });
    EXPECT_EQ(stopped.value("reason", ""), "stop");
    return c_->Wait(patience).value_or(-1);
  }

 private:
  explicit host(std::unique_ptr<Child> c) : c_(std::move(c)) {}

  std::unique_ptr<Child> c_;
  std::deque<std::string> logged_;
  nlohmann::json ready_;
  std::deque<nlohmann::json> kept_;
  int lastID_ = 0;
};

}  // namespace vl::e2e
