/*
 * Decodes the first frame of a PNG through WIC, converts it to 24-bit BGR and reorders that to
 * RGB; a failing step gives an empty vector.
 */
#include <windows.h>
#include <wincodec.h>

#include "pngdecode_test.h"
#include "savepng_win.h"

namespace vl::probecli {

std::vector<uint8_t> decodePNG(const std::string& path) {
  Result<winPNG::factory> fac = winPNG::Factory();
  if (!fac) return {};
  const std::wstring wide(path.begin(), path.end());  // the tests' paths are ASCII
  winPNG::com<IWICBitmapDecoder> dec;
  if (FAILED(fac->wic->CreateDecoderFromFilename(wide.c_str(), nullptr, GENERIC_READ,
                                                 WICDecodeMetadataCacheOnDemand, &dec.p))) {
    return {};
  }
  winPNG::com<IWICBitmapFrameDecode> frame;
  winPNG::com<IWICFormatConverter> conv;
  UINT w = 0, h = 0;
  // The || chain stops at the first failure, so no call uses an interface that an earlier one did
  // not deliver.
  if (FAILED(dec.p->GetFrame(0, &frame.p)) || FAILED(frame.p->GetSize(&w, &h)) ||
      FAILED(fac->wic->CreateFormatConverter(&conv.p)) ||
      FAILED(conv.p->Initialize(frame.p, GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone, nullptr, 0.0,
                                WICBitmapPaletteTypeCustom))) {
    return {};
  }
  // Rows are packed without padding, matching the stride of w * 3 below: a row of 3 pixels takes 9
  // bytes, not 12.
  std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3);
  if (FAILED(conv.p->CopyPixels(nullptr, w * 3, static_cast<UINT>(bgr.size()), bgr.data()))) return {};
  for (size_t i = 0; i + 2 < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
  return bgr;
}

}  // namespace vl::probecli
