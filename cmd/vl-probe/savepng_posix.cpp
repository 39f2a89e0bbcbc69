/*
 * Converts the frame to packed RGB, encodes it with libspng into memory, and only then writes the
 * file. An encoding error therefore returns before the path is touched.
 */
#include "savepng.h"

#include <spng.h>

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <vector>

#include "fsutil/fsutil.h"

namespace vl::probecli {

Error savePNG(const std::string& path, const tile::Frame& f) {
  // Guards the loop below, which reads four bytes per pixel: a 3x2 picture must have exactly 24.
  // The cast comes first so that the product is computed in size_t.
  if (f.W <= 0 || f.H <= 0 || f.Pix.size() != static_cast<size_t>(f.W) * f.H * 4) {
    return Error("vl-probe: no picture to save");
  }
  // B, G, R, A to R, G, B: the alpha byte of a screen carries nothing.
  std::vector<uint8_t> rgb(static_cast<size_t>(f.W) * f.H * 3);
  for (size_t i = 0, o = 0; i < f.Pix.size(); i += 4, o += 3) {
    rgb[o] = f.Pix[i + 2];
    rgb[o + 1] = f.Pix[i + 1];
    rgb[o + 2] = f.Pix[i];
  }
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) return Error("vl-probe: png: out of memory");
  // Must be set before encoding, since the finished PNG is fetched from the library's own buffer
  // below.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(f.W);
  ihdr.height = static_cast<uint32_t>(f.H);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr)) return Errorf("vl-probe: png: {}", spng_strerror(rc));
  if (int rc = spng_encode_image(ctx.get(), rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) {
    return Errorf("vl-probe: png: {}", spng_strerror(rc));
  }
  size_t n = 0;
  int rc = 0;
  // The library hands this buffer over to the caller, who must release it with free.
  std::unique_ptr<void, decltype(&free)> buf(spng_get_png_buffer(ctx.get(), &n, &rc), free);
  if (!buf) return Errorf("vl-probe: png: {}", spng_strerror(rc));
  if (Error err = fsutil::WriteFileAtomic(path, std::string_view(static_cast<const char*>(buf.get()), n), 0644)) {
    return Wrap(err, "vl-probe: save");
  }
  return Error();
}

}  // namespace vl::probecli
