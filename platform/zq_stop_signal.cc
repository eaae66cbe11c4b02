/*
 * Turns polite end requests into a process-wide flag instead of letting them end the program. The
 * handlers are installed on the first ZqCatchStopRequests call. ZqStopFinished sets a second flag
 * that lets the Windows close handler return early.
 */
#include "platform/zq_stop_signal.h"

#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace {

std::atomic<bool> g_Stop{false};
std::atomic<bool> g_Finished{false};

static_assert(std::atomic<bool>::is_always_lock_free,
              "the flag is set from a signal handler");

#ifdef _WIN32
BOOL WINAPI OnConsoleEvent(DWORD event) {
  g_Stop = true;
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
      event == CTRL_SHUTDOWN_EVENT) {
    // The process ends when this returns: give the program its moment.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(kZqStopGraceMs);
    // Polls every 20 ms until ZqStopFinished sets the flag or the grace period runs out.
    while (!g_Finished && std::chrono::steady_clock::now() < end) {
      Sleep(20);
    }
  }
  return TRUE;
}
#else
void OnSignal(int) { g_Stop = true; }
#endif

}  // namespace

const std::atomic<bool>* ZqCatchStopRequests() {
  // A function-local static runs the installation once, even when the first callers arrive
  // together.
  static const bool installed = [] {
#ifdef _WIN32
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
#endif
    return true;
  }();
  (void)installed;
  return &g_Stop;
}

void ZqStopFinished() { g_Finished = true; }
