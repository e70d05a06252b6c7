#include "RealTimeThread.h"

namespace {

// Initial-exec: reading the mark on the render thread never calls into the loader.
__attribute__((tls_model("initial-exec"))) thread_local bool t_realTime = false;

} // namespace

bool RealTimeThread::isCurrent() noexcept { return t_realTime; }

void RealTimeThread::setCurrent(bool realTime) noexcept { t_realTime = realTime; }
