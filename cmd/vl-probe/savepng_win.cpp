/*
 * Encodes the frame as a PNG through WIC into a memory stream, then writes the finished bytes to
 * the path in one step. Each COM call is checked, and a failure returns an error naming the step
 * before any file is written. Interfaces sit in owners that release them on every return path.
 */
#include "savepng.h"

// The system's own image codecs (WIC): PNG without a library of ours.
#include <windows.h>
#include <objidl.h>
#include <wincodec.h>

#include <string_view>
#include <vector>

#include "fsutil/fsutil.h"
#include "savepng_win.h"

namespace vl::probecli {

namespace {

// Gives the HRESULT as eight hex digits, so E_FAIL reads 0x80004005.
Error failed(const char* what, HRESULT hr) {
  return Errorf("vl-probe: png: {} failed (0x{:08x})", what, static_cast<uint32_t>(hr));
}

}  // namespace

Result<winPNG::factory> winPNG::Factory() {
  // A thread that has COM already (in either model) is fine as it is.
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // S_FALSE, for a thread already in this model, also counts as success and needs its own
  // CoUninitialize. RPC_E_CHANGED_MODE added no reference, so it must not be balanced.
  const bool mine = SUCCEEDED(init);
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) return failed("CoInitializeEx", init);
  // Built before the object is created, so that a failure below still undoes the initialisation.
  factory f(mine);
  const HRESULT hr = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_PPV_ARGS(&f.wic));
  if (FAILED(hr)) return failed("the imaging factory", hr);
  return f;
}

winPNG::factory::~factory() {
  // The interface must go before COM is shut down.
  if (wic) wic->Release();
  if (comInit) ::CoUninitialize();
}

Error savePNG(const std::string& path, const tile::Frame& f) {
  if (f.W <= 0 || f.H <= 0 || f.Pix.size() != static_cast<size_t>(f.W) * f.H * 4) {
    return Error("vl-probe: no picture to save");
  }
  // B, G, R, A to B, G, R: the alpha byte of a screen carries nothing.
  const UINT stride = static_cast<UINT>(f.W) * 3;
  std::vector<uint8_t> bgr(static_cast<size_t>(stride) * f.H);
  for (size_t i = 0, o = 0; i < f.Pix.size(); i += 4, o += 3) {
    bgr[o] = f.Pix[i];
    bgr[o + 1] = f.Pix[i + 1];
    bgr[o + 2] = f.Pix[i + 2];
  }

  // Declared before the other COM objects, so it is destroyed after them and COM outlives them
  // all.
  Result<winPNG::factory> fac = winPNG::Factory();
  if (!fac) return fac.error();
  winPNG::com<IStream> mem;
  // TRUE ties the memory block to the stream, which frees it on its last release.
  HRESULT hr = ::CreateStreamOnHGlobal(nullptr, TRUE, &mem.p);
  if (FAILED(hr)) return failed("a memory stream", hr);
  winPNG::com<IWICBitmapEncoder> enc;
  hr = fac->wic->CreateEncoder(GUID_ContainerFormatPng, nullptr, &enc.p);
  if (FAILED(hr)) return failed("the PNG encoder", hr);
  if (FAILED(hr = enc.p->Initialize(mem.p, WICBitmapEncoderNoCache))) return failed("Initialize", hr);
  winPNG::com<IWICBitmapFrameEncode> frame;
  winPNG::com<IPropertyBag2> props;
  if (FAILED(hr = enc.p->CreateNewFrame(&frame.p, &props.p))) return failed("CreateNewFrame", hr);
  if (FAILED(hr = frame.p->Initialize(props.p))) return failed("the frame", hr);
  if (FAILED(hr = frame.p->SetSize(static_cast<UINT>(f.W), static_cast<UINT>(f.H)))) {
    return failed("SetSize", hr);
  }
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  if (FAILED(hr = frame.p->SetPixelFormat(&format))) return failed("SetPixelFormat", hr);
  // SetPixelFormat may succeed and put a different format in its argument; the bytes in bgr would
  // then be misread.
  if (!IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) {
    return Error("vl-probe: png: the encoder does not take 24-bit pixels");
  }
  hr = frame.p->WritePixels(static_cast<UINT>(f.H), stride, static_cast<UINT>(bgr.size()), bgr.data());
  if (FAILED(hr)) return failed("WritePixels", hr);
  // The frame has to be committed before the encoder that contains it.
  if (FAILED(hr = frame.p->Commit())) return failed("the frame's Commit", hr);
  if (FAILED(hr = enc.p->Commit())) return failed("Commit", hr);

  // The stream's end is the file's length; its memory block may be larger.
  ULARGE_INTEGER end{};
  if (FAILED(hr = mem.p->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &end))) return failed("Seek", hr);
  HGLOBAL block = nullptr;
  if (FAILED(hr = ::GetHGlobalFromStream(mem.p, &block))) return failed("GetHGlobalFromStream", hr);
  const void* bytes = ::GlobalLock(block);
  if (!bytes) return Error("vl-probe: png: the encoded picture cannot be read");
  // The result is kept rather than returned at once, so the block is unlocked on failure too; it
  // must stay locked while the bytes are read.
  Error err = fsutil::WriteFileAtomic(
      path, std::string_view(static_cast<const char*>(bytes), static_cast<size_t>(end.QuadPart)), 0644);
  ::GlobalUnlock(block);
  if (err) return Wrap(err, "vl-probe: save");
  return Error();
}

}  // namespace vl::probecli
