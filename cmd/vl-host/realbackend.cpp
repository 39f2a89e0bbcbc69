// The host's backend over the real desktop: the chosen monitor's screen and the
// input injector aimed at it, as the supervisor expects them.
#include "realbackend.h"

namespace vl::hostcli {

hostd::Backend backendOf(RealDesktop d) {
  hostd::Backend b;
  b.Source = std::move(d.Source);
  b.Injector = std::move(d.Injector);
  b.Name = std::move(d.Name);
  b.W = d.W;
  b.H = d.H;
  b.DPI = d.DPI;
  b.SourceKind = std::move(d.SourceKind);
  b.InputKind = std::move(d.InputKind);
  b.Retarget = std::move(d.Retarget);
  b.Close = std::move(d.Close);
  return b;
}

}  // namespace vl::hostcli
