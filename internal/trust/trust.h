// Trust: the programs' durable TLS identity, certificate fingerprints, the
// paired-devices store, and the admission policy with pairing codes and lockouts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fsutil/fsutil.h"

namespace vl::fsutil {
struct WriteHooks;  // fsutil/writehooks.h, for tests
}  // namespace vl::fsutil

namespace vl::trust {

// ---------------------------------------------------------------- identity

// A TLS certificate with its private key, ready for the transport.
struct Certificate {
  std::vector<std::string> chain;  // DER of each certificate, the identity's own first
  std::string keyType;             // PEM type of the key block, "EC PRIVATE KEY" for ours
  std::string keyDER;              // the private key in that form (secret)

  bool empty() const { return chain.empty(); }
  // The identity's own certificate (DER); empty when there is none.
  const std::string& Leaf() const;
  // Fingerprint of Leaf(); empty when there is no certificate.
  std::string Fingerprint() const;
  // PEM text: one "CERTIFICATE" block per chain entry, then the key block. This is
  // what the TLS library loads as certificate chain and key.
  std::string PEM() const;
  std::string ChainPEM() const;
  std::string KeyPEM() const;
};

// Loads "identity.pem" from dir, or, when the file does not exist, creates a new
// self-signed ECDSA P-256 identity, saves it with mode 0600 and returns it. An
// existing file is never replaced: a damaged one is an error.
Result<Certificate> Identity(const std::string& dir);

// The PEM text of a new self-signed ECDSA P-256 identity (certificate block, then
// key block), as Identity saves it. Tests take their throwaway identities from here.
Result<std::string> NewIdentityPEM();

// The SHA-256 of a certificate's DER bytes as 64 lower-case hexadecimal digits.
std::string Fingerprint(std::span<const uint8_t> der);
std::string Fingerprint(std::string_view der);

// ---------------------------------------------------------------- store

namespace detail {
struct StoreSeams;
}  // namespace detail

// The cause of every OpenStore failure that comes from the file's content (not JSON,
// not an object of strings, empty) rather than from reading it.
extern const Error ErrBadStoreFile;

// A text-to-text map saved whole to its file after every change. Safe for use from
// any number of threads, and from any number of processes sharing the file: a
// change reads the file, changes what it read and writes it back while holding
// the directory's lock (fsutil::LockDir), so every change of every process
// survives, and a read looks at the file as it is now. Memory holds the changes a
// failed save could not write, and reads answer from it, until a save succeeds.
class Store {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  // An empty store for path; nothing is read or written.
  explicit Store(std::string path);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::optional<std::string> Get(std::string_view key) const;
  size_t Len() const;
  // Inserts or replaces and saves. A failed save keeps the change in memory.
  Error Set(const std::string& key, const std::string& value);
  // Inserts unless key is present; the value that stands for key afterwards:
  // value, or the one another process put there first. A failed save keeps the
  // entry in memory and is the error.
  Result<std::string> Add(const std::string& key, const std::string& value);
  // Removes and saves when key is present; success without saving when absent.
  Error Delete(std::string_view key);
  // Removes every entry and saves when there was one.
  struct Cleared {
    size_t removed = 0;
    Error err;
  };
  Cleared Clear();
  // All keys in ascending byte order.
  std::vector<std::string> Keys() const;
  const std::string& Path() const { return path_; }

  // The file form of a map: a JSON object sorted by key, two-space indent, no final
  // line feed; "{}" when empty.
  static std::string Encode(const Map& m);

 private:
  friend Result<std::shared_ptr<Store>> OpenStore(const std::string& path);
  friend struct detail::StoreSeams;
  Error saveLocked();
  // Reads the file into m_, unless memory holds what a failed save did not write.
  // A file that cannot be read leaves m_ as it was.
  Error loadLocked() const;
  // Under the directory's lock: load, apply (which says whether it changed
  // anything), save.
  Error change(const std::function<bool(Map&)>& apply);

  mutable std::mutex mu_;
  const std::string path_;
  mutable Map m_;
  bool dirty_ = false;  // memory holds changes the file lacks; guarded by mu_
  std::shared_ptr<const fsutil::WriteHooks> hooks_;  // none outside tests
};

// Opens the store kept in path. A missing file is an empty store (the file is first
// written by the first change); a file holding only null is empty too.
Result<std::shared_ptr<Store>> OpenStore(const std::string& path);

struct RecoveredStore {
  std::shared_ptr<Store> store;
  std::string quarantined;  // where a damaged file was moved; empty when none was
};
// OpenStore, except that a damaged file is moved aside (fsutil::Quarantine) and an
// empty store is returned with the new name of the old file.
Result<RecoveredStore> OpenStoreRecovering(const std::string& path);

// ---------------------------------------------------------------- known hosts

// The hosts a viewer has met: their fingerprints by the address it dials them at,
// kept in a Store whose keys are "host:port" ("[v6]:port" for IPv6), so that two
// hosts on one machine, on two ports, are two hosts. Files of earlier viewers keyed
// a host by its address alone, for every port; such an entry still stands for the
// ports of that address that have none of their own, and becomes the entry of the
// first port whose host presents its fingerprint (the port it was made for, most
// likely). Safe for use from any thread, and by processes sharing the file.
class KnownHosts {
 public:
  // Opens the known hosts kept in path. A damaged file is moved aside
  // (fsutil::Quarantine) and an empty record starts in its place. Hosts it held are
  // then unknown, and a host met for the first time could be one of them presenting
  // another identity; so as long as a moved-aside file lies beside path, a host is
  // not trusted at first sight but only once the person accepts it.
  static Result<std::shared_ptr<KnownHosts>> Open(const std::string& path);
  explicit KnownHosts(std::shared_ptr<Store> s, std::string quarantined = "");

  enum class Standing : uint8_t {
    Known,        // the address's entry holds this fingerprint
    New,          // no entry: trusted at first sight
    Changed,      // the entry holds another fingerprint
    Unconfirmed,  // no entry, and first sight is not trusted (see Open)
  };
  struct Sight {
    Standing standing;
    std::string stored;  // Changed: the fingerprint kept for the address
  };
  // How fingerprint stands for address ("host:port").
  Sight Look(std::string_view address, std::string_view fingerprint) const;
  // Keeps fingerprint for address unless it has an entry of its own (another
  // process may have met the host first); the fingerprint that stands. An entry of
  // the address alone that holds fingerprint becomes the port's.
  Result<std::string> Remember(std::string_view address, const std::string& fingerprint);
  // Keeps fingerprint for address, replacing what was kept: the person accepted it.
  Error Accept(std::string_view address, const std::string& fingerprint);

  const std::string& Path() const { return store_->Path(); }
  // The newest moved-aside file beside Path (the one Open moved, or an earlier
  // one); empty when there is none and hosts are trusted at first sight.
  const std::string& Quarantined() const { return quarantined_; }

 private:
  const std::shared_ptr<Store> store_;
  const std::string quarantined_;
};

// ---------------------------------------------------------------- policy

// The admission result. Verified and Unverified admit; the others refuse.
enum class Verdict : uint8_t {
  Verified = 0,
  Untrusted = 1,
  BadCode = 2,
  Locked = 3,
  Unverified = 4,
};
inline bool Admitted(Verdict v) { return v == Verdict::Verified || v == Verdict::Unverified; }

// Wall-clock time: labels carry the local date and time, and tests move it.
using WallTime = std::chrono::system_clock::time_point;
using WallClock = std::function<WallTime()>;

struct CheckResult {
  Verdict verdict;
  Error err;  // set only when a pairing succeeded and saving it failed
  // How long the source host stays locked out from now: for Locked, and for the
  // BadCode whose wrong offer began a lockout; zero otherwise.
  std::chrono::nanoseconds lockedFor{0};
  bool paired = false;  // this check paired the device (see err for its saving)
  // This check closed the pairing window: by pairing, or as one wrong code too many.
  bool closedWindow = false;
};

// Decides whether a viewer may use the host: by a paired fingerprint, a pairing code
// during a pairing window, or the host password. Counts wrong offers per source
// host and locks it out for growing periods. Safe from any thread; the policy's
// lock and the store's lock are never held together.
class Policy {
 public:
  // The policy starts in strict mode (verification required), with no window and no
  // password. now defaults to the system clock and must read after 1970.
  explicit Policy(std::shared_ptr<Store> trusted, WallClock now = nullptr);
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

  // fingerprint: the viewer's certificate fingerprint; source: its address as
  // "host:port" ("[v6]:port"); offered: the secret of its hello (may be empty).
  CheckResult Check(std::string_view fingerprint, std::string_view source,
                    std::string_view offered);
  // Whether every check from source ("host:port") is now refused as Locked unless
  // its fingerprint is paired: strict mode, the source host locked out, and no
  // pairing window without a code open. Counts nothing.
  bool LockedOut(std::string_view source) const;
  // One line for the log about an offer and the policy's state; never the secret.
  std::string Explain(std::string_view offered) const;

  // Opens a window of length d from now; an empty code opens one without code.
  void OpenPairing(std::string code, Duration d);
  void ClosePairing();
  // The open window's code; empty when there is none.
  std::string PairingCode() const;
  // Whether a pairing window is open, with a code or without.
  bool PairingOpen() const;
  void SetRequireAuth(bool on);
  bool RequireAuth() const;
  // The host password; empty removes it.
  void SetPassword(std::string password);
  // Removes a paired device (and saves the store).
  Error Revoke(std::string_view fingerprint);
  size_t TrustedCount() const;

  static constexpr int FailsToLock = 5;
  static constexpr int FailsToCloseWindow = 10;
  static constexpr size_t MaxSources = 1024;

 private:
  struct Source {
    int fails = 0;
    WallTime lastFail{};
    WallTime lockedUntil{};
    int strikes = 0;
  };
  struct Decision {
    Verdict verdict;
    bool pair;  // pairs the device, which closed the window
    std::chrono::nanoseconds lockedFor{0};
    bool closedWindow = false;  // a wrong code closed the window
  };
  Decision decideLocked(std::string_view source, std::string_view offered, WallTime now);
  bool windowOpenLocked(WallTime now) const { return now < pairUntil_; }
  bool codeMatchesLocked(std::string_view offered) const;
  void closeWindowLocked();
  void makeRoomLocked(WallTime now);

  mutable std::mutex mu_;
  const std::shared_ptr<Store> trusted_;
  bool requireAuth_ = true;
  std::string password_;
  WallTime pairUntil_{};
  std::string pairCode_;
  int pairFails_ = 0;
  std::unordered_map<std::string, Source> sources_;
  const WallClock now_;
};

// A fresh six-digit pairing code ("000000" to "999999", uniform) from the
// cryptographic random source. Stops the process if that source fails.
std::string NewPairingCode();

}  // namespace vl::trust
