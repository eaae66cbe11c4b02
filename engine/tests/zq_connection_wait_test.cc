// Waiting for a message and taking it: the limits of the waits, Take under
// one hold of the mutex, readers in other threads and processes woken by a
// put, and waiters that still find messages when no signal comes.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/zq_engine_test_util.h"
#include "gtest/gtest.h"
#include "platform/fault_env.h"

namespace zqtest {
namespace {

constexpr int32_t kQueueSize = 4096;
constexpr int32_t kBufferSize = 256;

struct Received {
  HRESULT hr = E_FAIL;
  bool taken = false;
  int32_t size = -1;
  std::string payload;
  std::string message;
};

Received ReceiveText(ZqConnection* connection, int32_t timeout,
                     int32_t allocated = kBufferSize) {
  Received result;
  std::string buffer(static_cast<size_t>(allocated > 0 ? allocated : 1), '\0');
  ZqBstr error;
  result.hr = connection->Receive(timeout, allocated, &buffer[0], &result.size,
                                  &result.taken, error.Out());
  if (result.taken) result.payload = buffer.substr(0, result.size);
  result.message = Text(error.Get());
  return result;
}

Received TakeText(ZqConnection* connection, int32_t allocated = kBufferSize) {
  Received result;
  std::string buffer(static_cast<size_t>(allocated > 0 ? allocated : 1), '\0');
  ZqBstr error;
  result.hr = connection->Take(allocated, &buffer[0], &result.size,
                               &result.taken, error.Out());
  if (result.taken) result.payload = buffer.substr(0, result.size);
  result.message = Text(error.Get());
  return result;
}

using WaitTest = EngineTest;

TEST_F(WaitTest, TimeLimitsAndRefusals) {
  ZqConnection* connection = Open(kQueueSize, kBufferSize);
  const std::string kInvalid =
      "Invalid timeout: -1. The timeout must be 0 to 2147483647 "
      "milliseconds.";
  struct Case {
    const char* label;
    bool put_first;
    int32_t timeout;
    HRESULT hr;
    bool available;
    const char* message;
  } cases[] = {
      {"empty, 0 looks once", false, 0, S_OK, false, ""},
      {"empty, short limit", false, 20, S_OK, false, ""},
      {"negative", false, -1, E_INVALIDARG, false, kInvalid.c_str()},
      {"message there, 0", true, 0, S_OK, true, ""},
      {"message there, largest limit", true, 2147483647, S_OK, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.put_first) {
      ASSERT_EQ(S_OK, PutText(connection, "x"));
    }
    bool available = !c.available;
    ZqBstr error;
    EXPECT_EQ(c.hr, connection->WaitForMessage(c.timeout, &available,
                                               error.Out()));
    EXPECT_EQ(c.available, available);
    EXPECT_EQ(c.message, Text(error.Get()));
    Received received = ReceiveText(connection, c.timeout);
    EXPECT_EQ(c.hr, received.hr);
    EXPECT_EQ(c.available, received.taken);
    EXPECT_EQ(c.available ? "x" : "", received.payload);
    EXPECT_EQ(c.message, received.message);
  }
  EXPECT_EQ(0, QueryState(connection).count);
}

TEST_F(WaitTest, EmptyWaitLastsItsLimit) {
  ZqConnection* connection = OpenInitialized(kQueueSize, kBufferSize);
  ZqFaultEnv counting;  // fails nothing, counts the calls
  Received received;
  uint64_t spent = 0;
  {
    ScopedEnv installed(&counting);
    ZqEnv* env = ZqEnv::Get();
    const uint64_t start = env->MonotonicMilliseconds();
    // Longer than two slices, so that the waiter goes round more than once.
    received = ReceiveText(connection, 130);
    spent = env->MonotonicMilliseconds() - start;
  }
  EXPECT_EQ(S_OK, received.hr);
  EXPECT_FALSE(received.taken);
  EXPECT_EQ(0, received.size);
  EXPECT_GE(spent, 125u);
  // One sleep per slice, and one reset for the whole wait: a slice that ran
  // out left the signal reset.
  EXPECT_GE(counting.CallCount(ZqFaultCall::kSignalWait), 3);
  EXPECT_EQ(1, counting.CallCount(ZqFaultCall::kSignalReset));
  // An idle reader never locks the queue.
  EXPECT_EQ(0, counting.CallCount(ZqFaultCall::kMutexWait));
}

TEST_F(WaitTest, RemovedQueueIsRefused) {
  ZqConnection* connection = OpenInitialized(kQueueSize, kBufferSize);
  ZqBstr error;
  ASSERT_EQ(S_OK, connection->Remove(error.Out(), VARIANT_TRUE));
  bool available = true;
  EXPECT_EQ(E_FAIL, connection->WaitForMessage(100, &available, error.Out()));
  EXPECT_FALSE(available);
  EXPECT_EQ("Queue is not accessible.  It is being removed.",
            Text(error.Get()));
  const Received received = ReceiveText(connection, 100);
  EXPECT_EQ(E_FAIL, received.hr);
  EXPECT_EQ("Queue is not accessible.  It is being removed.",
            received.message);
}

TEST_F(WaitTest, TakeReadsAndDeletesTheOldest) {
  ZqConnection* connection = Open(kQueueSize, kBufferSize);
  Received empty = TakeText(connection);
  EXPECT_EQ(S_OK, empty.hr);
  EXPECT_FALSE(empty.taken);
  EXPECT_EQ(0, empty.size);

  ASSERT_EQ(S_OK, PutText(connection, "first"));
  ASSERT_EQ(S_OK, PutText(connection, std::string(40, 'b')));
  // Too small a buffer: reported by size, nothing taken, nothing logged as
  // damage, the message stays first.
  Received small = TakeText(connection, 3);
  EXPECT_EQ(S_OK, small.hr);
  EXPECT_FALSE(small.taken);
  EXPECT_EQ(5, small.size);
  EXPECT_EQ(2, QueryState(connection).count);

  Received first = TakeText(connection);
  EXPECT_TRUE(first.taken);
  EXPECT_EQ("first", first.payload);
  Received too_large = ReceiveText(connection, 1000, 10);
  EXPECT_EQ(S_OK, too_large.hr);
  EXPECT_FALSE(too_large.taken);
  EXPECT_EQ(40, too_large.size);
  Received second = ReceiveText(connection, 0);
  EXPECT_TRUE(second.taken);
  EXPECT_EQ(std::string(40, 'b'), second.payload);
  EXPECT_EQ(0, QueryState(connection).count);

  int32_t size = 0;
  bool taken = false;
  ZqBstr error;
  EXPECT_EQ(E_POINTER, connection->Take(10, nullptr, &size, &taken,
                                        error.Out()));
}

TEST_F(WaitTest, TakeFollowsTheTiersInOrder) {
  // A small queue: later messages go to the secondary queue, and Take
  // moves them into the primary queue as it goes.
  ZqConnection* connection = Open(64, 16);
  std::vector<std::string> put;
  for (int i = 0; i < 6; ++i) {
    put.push_back("m" + std::to_string(i) + std::string(9, 'x'));
    ASSERT_EQ(S_OK, PutText(connection, put.back()));
  }
  ASSERT_EQ(zqSecondary, QueryState(connection).state);
  std::vector<std::string> got;
  for (;;) {
    bool available = false;
    ZqBstr error;
    ASSERT_EQ(S_OK, connection->WaitForMessage(0, &available, error.Out()));
    const Received received = TakeText(connection, 16);
    EXPECT_EQ(available, received.taken);
    if (!received.taken) break;
    got.push_back(received.payload);
  }
  EXPECT_EQ(put, got);
}

TEST_F(WaitTest, PutWakesAWaiterInAnotherThread) {
  ZqConnection* connection = OpenInitialized(kQueueSize, kBufferSize);
  Received received;
  std::thread reader([&] { received = ReceiveText(connection, 30000); });
  ZqEnv::Get()->SleepMilliseconds(30);
  ASSERT_EQ(S_OK, PutText(connection, "wake"));
  reader.join();
  EXPECT_EQ(S_OK, received.hr);
  EXPECT_TRUE(received.taken);
  EXPECT_EQ("wake", received.payload);
}

// The signal as other processes see it: set by the put that makes the
// queue non-empty, left alone by later puts, reset by a waiter that finds
// the queue empty.
TEST_F(WaitTest, PutSetsTheQueueSignalWhenTheQueueWasEmpty) {
  ZqConnection* connection = OpenInitialized(kQueueSize, kBufferSize);
  ZqEnv* env = ZqEnv::Get();
  ZqHandle signal = env->SignalCreate(
      W("Global\\" + name_ + "_signal").c_str(), &connection->security);
  ASSERT_NE(nullptr, signal);
  EXPECT_EQ(kZqWaitTimeout, env->SignalWait(signal, 0)) << "new queue";
  ASSERT_EQ(S_OK, PutText(connection, "a"));
  EXPECT_EQ(kZqWaitObject0, env->SignalWait(signal, 0)) << "first put";
  ASSERT_TRUE(env->SignalReset(signal));
  ASSERT_EQ(S_OK, PutText(connection, "b"));
  EXPECT_EQ(kZqWaitTimeout, env->SignalWait(signal, 0)) << "second put";
  ASSERT_TRUE(env->SignalSet(signal));
  EXPECT_TRUE(TakeText(connection).taken);
  EXPECT_TRUE(TakeText(connection).taken);
  const Received none = ReceiveText(connection, 10);
  EXPECT_FALSE(none.taken);
  EXPECT_EQ(kZqWaitTimeout, env->SignalWait(signal, 0)) << "waiter reset it";
  ASSERT_EQ(S_OK, PutText(connection, "c"));
  EXPECT_EQ(kZqWaitObject0, env->SignalWait(signal, 0)) << "empty again";
  EXPECT_TRUE(env->SignalClose(signal));
}

// A writer that makes no signal (an older module on the same queue, or a
// signal that cannot be had): the waiter still finds the message, as it
// looks at the queue every slice.
TEST_F(WaitTest, WaiterFindsMessagesWithoutASignal) {
  struct Case {
    const char* label;
    ZqFaultCall call;
  } cases[] = {
      {"sets fail", ZqFaultCall::kSignalSet},
      {"no signal object", ZqFaultCall::kSignalCreate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZqFaultEnv fault;
    fault.FailCall(c.call, 5, 0, -1);
    ScopedEnv installed(&fault);
    // A queue of its own per case: its signal handle is made anew.
    ZqConnection* connection = nullptr;
    std::string message;
    ASSERT_EQ(S_OK, OpenQueue(dir_.path(), name_ + "_" + c.label[0],
                              kQueueSize, kBufferSize, &connection,
                              &message));
    Track(connection);
    Received received;
    std::thread reader([&] { received = ReceiveText(connection, 30000); });
    ZqEnv::Get()->SleepMilliseconds(80);
    ASSERT_EQ(S_OK, PutText(connection, c.label));
    reader.join();
    EXPECT_TRUE(received.taken);
    EXPECT_EQ(c.label, received.payload);
    EXPECT_GT(fault.CallCount(c.call), 0);
  }
}

// Child: opens the queue in folder args[0] named args[1], announces that it
// is ready (file args[2]) and receives until a message "end" or 30 s
// without a message, writing each payload as a line to the file args[3].
ZQ_CHILD_MAIN(engine_receive_messages) {
  if (args.size() != 4) return 2;
  ZqConnection* connection = nullptr;
  if (FAILED(OpenQueue(W(args[0]), args[1], kQueueSize, kBufferSize,
                       &connection))) {
    return 3;
  }
  bool available = false;
  ZqBstr error;
  if (FAILED(connection->WaitForMessage(0, &available, error.Out()))) {
    return 4;
  }
  if (!WriteWholeFile(W(args[2]), "ready")) return 5;
  std::string lines;
  int result = 0;
  for (;;) {
    const Received received = ReceiveText(connection, 30000);
    if (FAILED(received.hr)) {
      result = 6;
      break;
    }
    if (!received.taken) {
      result = 7;
      break;
    }
    if (received.payload == "end") break;
    lines += received.payload + "\n";
  }
  if (!WriteWholeFile(W(args[3]), lines)) result = 8;
  connection->Release();
  ZqConnection::Termination();
  return result;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Readers in other processes wait while this one puts: every message is
// received exactly once, and each reader gets its share in put order.
TEST_F(WaitTest, ReadersInOtherProcessesShareEveryMessageOnce) {
#ifdef _WIN32
  const int kMessages = 30;
#else
  const int kMessages = 300;
#endif
  struct Case {
    const char* label;
    int readers;
  } cases[] = {{"one reader", 1}, {"two readers", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = name_ + "_" + std::to_string(c.readers);
    ZqConnection* connection = nullptr;
    ASSERT_EQ(S_OK, OpenQueue(dir_.path(), name, kQueueSize, kBufferSize,
                              &connection));
    Track(connection);
    std::vector<ZqHandle> children;
    std::vector<ZqString> outputs;
    for (int r = 0; r < c.readers; ++r) {
      const std::string tag = name + "_" + std::to_string(r);
      const ZqString ready = dir_.File(tag + ".ready");
      outputs.push_back(dir_.File(tag + ".out"));
      children.push_back(StartChild(
          "engine_receive_messages",
          {N(dir_.path()), name, N(ready), N(outputs.back())}));
      ASSERT_NE(nullptr, children.back());
      for (int i = 0; i < 3000 && !FileExists(ready); ++i) {
        ZqEnv::Get()->SleepMilliseconds(10);
      }
      ASSERT_TRUE(FileExists(ready));
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kMessages; ++i) {
      char text[16];
      std::snprintf(text, sizeof(text), "p%05d", i);
      expected.push_back(text);
      ASSERT_EQ(S_OK, PutText(connection, text));
      // Now and then an empty queue, so that the readers go to sleep.
      if (i % 10 == 0) ZqEnv::Get()->SleepMilliseconds(2);
    }
    for (int r = 0; r < c.readers; ++r) {
      ASSERT_EQ(S_OK, PutText(connection, "end"));
    }
    std::vector<std::string> all;
    for (int r = 0; r < c.readers; ++r) {
      EXPECT_EQ(0u, WaitChild(children[r]));
      std::string text;
      ASSERT_TRUE(ReadWholeFile(outputs[r], &text));
      const std::vector<std::string> lines = Lines(text);
      EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()))
          << "each reader receives in put order";
      all.insert(all.end(), lines.begin(), lines.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(expected, all) << "every message once";
    EXPECT_EQ(0, QueryState(connection).count);
  }
}

}  // namespace
}  // namespace zqtest
