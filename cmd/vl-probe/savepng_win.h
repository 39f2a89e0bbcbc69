// The COM pieces the PNG writer and its test share (Windows only).
#pragma once

#include <wincodec.h>

#include "base/error.h"

namespace vl::probecli::winPNG {

// Releases its interface when it goes.
template <typename T>
struct com {
  T* p = nullptr;
  com() = default;
  com(const com&) = delete;
  com& operator=(const com&) = delete;
  ~com() {
    if (p) p->Release();
  }
};

// WIC's factory, with COM initialised for this thread while it lives (unless the
// thread had COM already).
struct factory {
  explicit factory(bool init) : comInit(init) {}
  factory(factory&& o) noexcept : wic(o.wic), comInit(o.comInit) {
    o.wic = nullptr;
    o.comInit = false;
  }
  factory(const factory&) = delete;
  factory& operator=(const factory&) = delete;
  ~factory();
  IWICImagingFactory* wic = nullptr;
  bool comInit;
};

Result<factory> Factory();

}  // namespace vl::probecli::winPNG
