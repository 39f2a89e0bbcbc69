// Off Windows there are no system libraries to load from: the simulated desktop
// fills the table.
#include "win32/sim.h"
#include "win32/win32.h"

namespace vl::win32 {

void* LoadProc(const char*, const char*) { return nullptr; }

Procs& platformProcs() { return sim::Desktop::Get().procs(); }

}  // namespace vl::win32
