// ZqCatchStopRequests: a long-running console program (the forwarder) asks
// to be told, rather than killed, when it should end.
//
// After the call, the requests to end politely only set a flag:
//   POSIX:   SIGINT (Ctrl-C), SIGTERM, SIGHUP (the terminal went away);
//   Windows: Ctrl-C, Ctrl-Break, closing the console window, log-off and
//            shut-down.
// The program watches the flag and ends by itself. Windows ends a process
// as soon as its handler returns from a close, log-off or shut-down event
// (and at the latest after about five seconds), so for those the handler
// waits until the program calls ZqStopFinished, at most kZqStopGraceMs.
#ifndef ZQ_PLATFORM_ZQ_STOP_SIGNAL_H_
#define ZQ_PLATFORM_ZQ_STOP_SIGNAL_H_

#include <atomic>
#include <cstdint>

const uint32_t kZqStopGraceMs = 4000;

// Installs the handlers (once per process) and returns the flag they set.
const std::atomic<bool>* ZqCatchStopRequests();
// Tells a waiting close handler that the program has finished its work.
void ZqStopFinished();

#endif  // ZQ_PLATFORM_ZQ_STOP_SIGNAL_H_
