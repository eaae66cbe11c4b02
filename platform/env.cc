// The process-wide choice of ZqEnv: the real operating system, or a test
// double installed with SetForTesting.
#include "platform/env.h"

// Defined by the platform file of the build (env_posix.cc or env_windows.cc):
// creates the environment that talks to the real operating system.
ZqEnv* ZqNewPlatformEnv();

ZqEnv* ZqEnv::testing_env_ = nullptr;

ZqEnv::~ZqEnv() = default;

ZqEnv* ZqEnv::Default() {
  // Created on first use, so that it exists during the static initialisation
  // of other globals whatever their order, and never destroyed, so that the
  // destructors of other globals (the logger, the connection registry) can
  // still reach the operating system while the process ends.
  static ZqEnv* const env = ZqNewPlatformEnv();
  return env;
}

void ZqEnv::SetForTesting(ZqEnv* env) { testing_env_ = env; }
