/*
 * Decodes a whole PNG to packed RGB through libspng, giving an empty vector on failure.
 */
#include <spng.h>

#include <cstdio>

#include "pngdecode_test.h"

namespace vl::probecli {

std::vector<uint8_t> decodePNG(const std::string& path) {
  std::vector<uint8_t> rgb;
  FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) return rgb;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_file(ctx, fp);
  size_t n = 0;
  if (spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &n) == 0) {
    rgb.resize(n);
    // A failed decode may leave the buffer partly filled, so it is emptied.
    if (spng_decode_image(ctx, rgb.data(), n, SPNG_FMT_RGB8, 0) != 0) rgb.clear();
  }
  spng_ctx_free(ctx);
  std::fclose(fp);
  return rgb;
}

}  // namespace vl::probecli
