#include "base/addr.h"
#include "fsutil/fsutil.h"
#include "trust/trust.h"

namespace vl::trust {

namespace {

// The key an earlier viewer kept address under: its host part. Empty for an
// address without a port, whose own key is that already.
std::string oldKey(std::string_view address) {
  std::string_view host = HostOfAddress(address);
  return host == address ? std::string() : std::string(host);
}

// The entry of the address alone has found its port once that keeps fingerprint:
// it goes, and other ports of the address are hosts of their own from then on.
Error dropOldKey(Store& store, std::string_view address, const std::string& fingerprint) {
  if (std::string old = oldKey(address); !old.empty() && store.Get(old) == fingerprint) return store.Delete(old);
  return Error();
}

}  // namespace

KnownHosts::KnownHosts(std::shared_ptr<Store> s, std::string quarantined)
    : store_(std::move(s)), quarantined_(std::move(quarantined)) {}

Result<std::shared_ptr<KnownHosts>> KnownHosts::Open(const std::string& path) {
  Result<RecoveredStore> r = OpenStoreRecovering(path);
  if (!r) return r.error();
  std::string quarantined = r->quarantined;
  if (quarantined.empty()) {
    // Moved aside by an earlier run: its hosts are still unknown.
    Result<std::vector<std::string>> earlier = fsutil::QuarantinedCopies(path);
    if (!earlier) return earlier.error();
    if (!earlier->empty()) quarantined = earlier->back();
  }
  return std::make_shared<KnownHosts>(r->store, std::move(quarantined));
}

KnownHosts::Sight KnownHosts::Look(std::string_view address, std::string_view fingerprint) const {
  std::optional<std::string> kept = store_->Get(address);
  if (!kept) {
    if (std::string old = oldKey(address); !old.empty()) kept = store_->Get(old);
  }
  if (!kept) return {quarantined_.empty() ? Standing::New : Standing::Unconfirmed, ""};
  if (*kept == fingerprint) return {Standing::Known, ""};
  return {Standing::Changed, *kept};
}

Result<std::string> KnownHosts::Remember(std::string_view address, const std::string& fingerprint) {
  Result<std::string> stands = store_->Add(std::string(address), fingerprint);
  if (!stands || *stands != fingerprint) return stands;
  if (Error err = dropOldKey(*store_, address, fingerprint)) return err;
  return stands;
}

Error KnownHosts::Accept(std::string_view address, const std::string& fingerprint) {
  if (Error err = store_->Set(std::string(address), fingerprint)) return err;
  return dropOldKey(*store_, address, fingerprint);
}

}  // namespace vl::trust
