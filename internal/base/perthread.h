// Objects each thread keeps for itself from call to call (scratch buffers, codec
// handles), destroyed when the thread ends.
#pragma once

#include <pthread.h>

#include <cstdlib>

namespace vl {

// The calling thread's T, made on its first call; the thread's end destroys it.
//
// Not a thread_local object with a destructor: MinGW-w64's GCC emulates
// thread-local storage and frees a thread's block before the destructors of the
// objects in it run, so each such destructor works on freed memory (TurboJPEG's
// handle, torn down that way, crashed the Windows viewer whenever a session
// ended). A thread-specific key's destructor is handed the object itself, and the
// thread_local left is a plain pointer with nothing to destroy.
template <typename T>
T& PerThread() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    if (pthread_key_create(&k, [](void* p) { delete static_cast<T*>(p); }) != 0) std::abort();
    return k;
  }();
  thread_local T* mine = nullptr;
  if (!mine) {
    mine = new T();
    if (pthread_setspecific(key, mine) != 0) std::abort();
  }
  return *mine;
}

}  // namespace vl
