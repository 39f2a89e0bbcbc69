// A host identity vl-view would not accept by itself, in words a person can act
// on: both fingerprints, where the known hosts are, and how to accept the one the
// host presents (in the window, A and then Y, or with -fingerprint).
#pragma once

#include <string>
#include <vector>

namespace vl::viewcli {

struct refusedIdentity {
  enum class Why {
    Changed,      // the known hosts keep another fingerprint for the address
    Unconfirmed,  // no fingerprint kept, and the known hosts were damaged
    NotThePin,    // the host presents another fingerprint than -fingerprint
  };
  Why why = Why::Changed;
  std::string addr;     // as dialled, "host:port"
  std::string offered;  // what the host presents
  std::string kept;     // Changed: what the known hosts keep; NotThePin: the pin
  bool offeredKnown = false;  // NotThePin: the known hosts keep offered for addr
  std::string movedTo;  // Unconfirmed: where the damaged known hosts were moved

  // Whether the window offers to accept offered (not against an explicit pin).
  bool acceptable() const { return why != Why::NotThePin; }
  // Why the dial was refused, for the title.
  std::string sentence() const;
  // The lines for standard error: both fingerprints and what the person can do.
  std::vector<std::string> explain() const;
  // What the window's title asks once the person pressed A.
  std::string question() const;
};

}  // namespace vl::viewcli
