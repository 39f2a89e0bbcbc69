/*
 * Words a refused host identity from the fields of one struct, with why choosing the text. The
 * short and the long form mention the A key only in the two cases where acceptable() holds.
 */
#include "identity.h"

#include <fmt/format.h>

namespace vl::viewcli {

std::string refusedIdentity::sentence() const {
  switch (why) {
    case Why::Changed: return "the host's identity changed: press A to review it";
    case Why::Unconfirmed: return "the host's identity cannot be checked (the known hosts were damaged): press A to review it";
    case Why::NotThePin: return "the host presents another fingerprint than -fingerprint";
  }
  // Reached only if why holds none of the three values; without a default label, compilers can
  // warn when a new one is not handled.
  return "";
}

std::vector<std::string> refusedIdentity::explain() const {
  std::vector<std::string> out;
  // Shared by the two acceptable cases. It starts in lower case because Changed puts it after a
  // comma.
  const std::string accept = fmt::format(
      "accept it only if vl-host shows that fingerprint (it prints it when it starts): press A and then Y in "
      "the window, or dial with -fingerprint {}",
      offered);
  switch (why) {
    case Why::Changed:
      out.push_back(fmt::format("the host at {} presents the fingerprint {}", addr, offered));
      out.push_back(fmt::format("but this viewer keeps {} for it", kept));
      out.push_back("if its identity was renewed, " + accept);
      break;
    case Why::Unconfirmed:
      out.push_back(fmt::format("the host at {} presents the fingerprint {}", addr, offered));
      out.push_back(fmt::format("the known hosts were damaged and moved to {}, so it cannot be checked", movedTo));
      out.push_back(accept);
      out.push_back(fmt::format("(remove {} to trust a host met for the first time again)", movedTo));
      break;
    case Why::NotThePin:
      out.push_back(fmt::format("the host at {} presents the fingerprint {}", addr, offered));
      out.push_back(fmt::format("not the one -fingerprint gives: {}", kept));
      // If the known hosts already keep the offered fingerprint, the pin is the likelier mistake.
      if (offeredKnown) out.push_back("this viewer knows the host by the fingerprint it presents: is -fingerprint mistyped?");
      break;
  }
  return out;
}

// Does not look at why, so acceptable() has to be asked first.
std::string refusedIdentity::question() const {
  return fmt::format("accept {} as the fingerprint of {}? Y accepts, any other key keeps it refused", offered, addr);
}

}  // namespace vl::viewcli
