// The choice between real and virtual controllers, made in one place for every program.
#include "link/backends.h"

#include <cstdlib>

#include "link/looking_notices.h"

namespace veltisp::link {

namespace {

std::unique_ptr<HidBackend> MakeSystemOrVirtualBackend(const std::string& virtualDirOrEmpty, Clock& clock) {
  if (!virtualDirOrEmpty.empty()) return MakeVirtualBackend(virtualDirOrEmpty, clock);
  const char* env = std::getenv(kVirtualDirEnv);
  if (env && *env) return MakeVirtualBackend(env, clock);
#if defined(_WIN32)
  return MakeWin32Backend(clock);
#elif defined(__EMSCRIPTEN__)
  // A web page has no system HID backend of ours: it reaches controllers through WebHID, whose
  // backend the page makes itself (app/web).
  (void)clock;
  return nullptr;
#else
  return MakeHidapiBackend(clock);
#endif
}

}  // namespace

std::unique_ptr<HidBackend> MakeBackend(const std::string& virtualDirOrEmpty, Clock& clock) {
  // Where the system gives no device notices, every program looks for controllers instead.
  return WithLookingNotices(MakeSystemOrVirtualBackend(virtualDirOrEmpty, clock));
}

}  // namespace veltisp::link
