#include "savepng.h"

namespace vl::probecli {

// The Windows build has no PNG library yet (the cross-built set holds only the
// network and compression libraries), so -save says so instead of writing.
Error savePNG(const std::string&, const tile::Frame&) {
  return Error("vl-probe: -save is not available in the Windows build yet");
}

}  // namespace vl::probecli
