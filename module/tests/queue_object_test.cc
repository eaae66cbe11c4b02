// The Queue object through IZqQueue: binding, configuration properties,
// SetPath, state and removal, with the results and error information of its
// failure table.
#include <functional>

#include "module/tests/com_test_util.h"

namespace zqcom {
namespace {

// Tests the queue object through IZqQueue by putting objects into set states and checking each
// call's HRESULT, error description and source through ExpectError or ExpectOk, along with the
// values it writes back. The states are unbound, bound with SetQueue or SetQueue2 or through
// BoundQueue, and holding messages put by a writer. Failure cases sit in tables of named lambdas
// and run in loops under SCOPED_TRACE, so a failing row names itself. Every call expected to fail
// is preceded by ClearError, so the error information checked comes from that call alone. Objects
// bound to the same name share one configuration record, so a change through one object is read
// back through another.
class QueueObjectTest : public ComTest {};

TEST_F(QueueObjectTest, UnboundObjectAnswersQueueNotDefined) {
  Ref<IZqQueue> queue = NewQueue();
  Bstr text(L"x");
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
  };
  // The value 1 is never dereferenced; it is only compared afterwards, to see that the getter
  // overwrote it with null.
  BSTR string_out = reinterpret_cast<BSTR>(1);
  LONG number_out = 77;
  const std::vector<Case> kStringGetters = {
      {"get_Name", [&] { return queue->get_Name(&string_out); }},
      {"get_PrimaryFileName", [&] { return queue->get_PrimaryFileName(&string_out); }},
      {"get_SecondaryFileName", [&] { return queue->get_SecondaryFileName(&string_out); }},
      {"get_OverflowFileName", [&] { return queue->get_OverflowFileName(&string_out); }},
      {"get_EmailServer", [&] { return queue->get_EmailServer(&string_out); }},
      {"get_EmailSender", [&] { return queue->get_EmailSender(&string_out); }},
      {"get_EmailRecipients", [&] { return queue->get_EmailRecipients(&string_out); }},
  };
  for (const Case& c : kStringGetters) {
    SCOPED_TRACE(c.name);
    // Reset before every getter, because a null left by the previous getter would otherwise hide a
    // getter that never writes its output.
    string_out = reinterpret_cast<BSTR>(1);
    ClearError();
    ExpectError(c.call(), E_INVALIDARG, kNotDefined, kQueueSource);
    EXPECT_EQ(nullptr, string_out);  // emptied before the queue check
  }
  const std::vector<Case> kNumberGetters = {
      {"get_QueueSize", [&] { return queue->get_QueueSize(&number_out); }},
      {"get_MaximumBufferSize", [&] { return queue->get_MaximumBufferSize(&number_out); }},
      {"get_WaitMilliseconds", [&] { return queue->get_WaitMilliseconds(&number_out); }},
      {"get_PreallocOverflowSize", [&] { return queue->get_PreallocOverflowSize(&number_out); }},
  };
  for (const Case& c : kNumberGetters) {
    SCOPED_TRACE(c.name);
    // Reset to 77 each time, so a 0 afterwards proves that this getter, not an earlier one, zeroed
    // the output.
    number_out = 77;
    ClearError();
    ExpectError(c.call(), E_INVALIDARG, kNotDefined, kQueueSource);
    EXPECT_EQ(0, number_out);
  }
  // These start at values other than the ones expected at the end, so the final checks prove that
  // GetState wrote them.
  zqQueueStatesEnum state = zqPrimary;
  zqQueueErrorsEnum error = zqFile;
  Bstr s1, s2, s3;
  LONG messages = 5, last_error = 5;
  // Some setters get valid values (4096) and some invalid ones (-1), yet all answer kNotDefined.
  // This shows the binding check runs before any value check.
  const std::vector<Case> kOthers = {
      {"put_PrimaryFileName", [&] { return queue->put_PrimaryFileName(text.get()); }},
      {"put_SecondaryFileName", [&] { return queue->put_SecondaryFileName(text.get()); }},
      {"put_OverflowFileName", [&] { return queue->put_OverflowFileName(text.get()); }},
      {"put_EmailServer", [&] { return queue->put_EmailServer(text.get()); }},
      {"put_EmailSender", [&] { return queue->put_EmailSender(text.get()); }},
      {"put_EmailRecipients", [&] { return queue->put_EmailRecipients(text.get()); }},
      {"put_QueueSize", [&] { return queue->put_QueueSize(4096); }},
      {"put_MaximumBufferSize", [&] { return queue->put_MaximumBufferSize(-1); }},
      {"put_WaitMilliseconds", [&] { return queue->put_WaitMilliseconds(-1); }},
      {"SetPath", [&] { return queue->SetPath(nullptr); }},
      {"Remove", [&] { return queue->Remove(VARIANT_TRUE); }},
      {"GetState", [&] {
         // The lambda captures state, error and messages by reference, so the checks after the
         // loop read what this call left in them.
         return queue->GetState(&state, s1.Out(), &messages, &last_error,
                                &error, s2.Out(), s3.Out());
       }},
  };
  for (const Case& c : kOthers) {
    SCOPED_TRACE(c.name);
    ClearError();
    ExpectError(c.call(), E_INVALIDARG, kNotDefined, kQueueSource);
  }
  // GetState's outputs were initialised by the inner GetState2.
  EXPECT_EQ(zqError, state);
  EXPECT_EQ(zqOK, error);
  // messages started at 5, so 0 shows that the count was written even though the call failed.
  EXPECT_EQ(0, messages);
}

TEST_F(QueueObjectTest, NullOutPointersAnswerInvalidPointerFirst) {
  Ref<IZqQueue> queue = NewQueue();  // unbound: the pointer check comes first
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
  };
  const std::vector<Case> kCases = {
      {"get_Name", [&] { return queue->get_Name(nullptr); }},
      {"get_PrimaryFileName", [&] { return queue->get_PrimaryFileName(nullptr); }},
      {"get_SecondaryFileName", [&] { return queue->get_SecondaryFileName(nullptr); }},
      {"get_OverflowFileName", [&] { return queue->get_OverflowFileName(nullptr); }},
      {"get_QueueSize", [&] { return queue->get_QueueSize(nullptr); }},
      {"get_MaximumBufferSize", [&] { return queue->get_MaximumBufferSize(nullptr); }},
      {"get_WaitMilliseconds", [&] { return queue->get_WaitMilliseconds(nullptr); }},
      {"get_PreallocOverflowSize", [&] { return queue->get_PreallocOverflowSize(nullptr); }},
      {"get_EmailServer", [&] { return queue->get_EmailServer(nullptr); }},
      {"get_EmailSender", [&] { return queue->get_EmailSender(nullptr); }},
      {"get_EmailRecipients", [&] { return queue->get_EmailRecipients(nullptr); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClearError();
    // The expected description is built from the case name, e.g. "get_Name" gives L"Invalid
    // Pointer (IZqQueue::get_Name)", so each getter must name itself.
    ExpectError(c.call(), E_POINTER,
                L"Invalid Pointer (IZqQueue::" + zqtest::W(c.name) + L")",
                kQueueSource);
  }

  // GetState2 with any one output missing writes none of them.
  zqQueueStatesEnum state = zqOverflow;
  zqQueueErrorsEnum error = zqFile;
  BSTR s1 = nullptr, s2 = nullptr, s3 = nullptr;
  LONG messages = 9, last_error = 9;
  // The sentinel 9 in every numeric output lets the checks below detect any write at all.
  double p = 9, s = 9, o = 9;
  Variant size;
  // missing runs from 0 to 10, one value for each of the eleven outputs. For example, missing == 7
  // passes null only for the primary fill level.
  for (int missing = 0; missing < 11; ++missing) {
    SCOPED_TRACE(missing);
    ClearError();
    HRESULT hr = queue->GetState2(
        missing == 0 ? nullptr : &state, missing == 1 ? nullptr : &s1,
        missing == 2 ? nullptr : &messages, missing == 3 ? nullptr : &last_error,
        missing == 4 ? nullptr : &error, missing == 5 ? nullptr : &s2,
        missing == 6 ? nullptr : &s3, missing == 7 ? nullptr : &p,
        missing == 8 ? nullptr : &s, missing == 9 ? nullptr : &o,
        missing == 10 ? nullptr : &size.v);
    ExpectError(hr, E_POINTER, L"Invalid Pointer (IZqQueue::GetState2)",
                kQueueSource);
    // state, messages and p keep their sentinels in every round, so all the pointer checks run
    // before any output is written.
    EXPECT_EQ(zqOverflow, state);
    EXPECT_EQ(9, messages);
    EXPECT_EQ(9.0, p);
  }
  // GetState reports its checks through GetState2.
  ClearError();
  // A null state passed to GetState is reported under the name GetState2, because GetState
  // forwards its outputs to GetState2.
  ExpectError(queue->GetState(nullptr, &s1, &messages, &last_error, &error,
                              &s2, &s3),
              E_POINTER, L"Invalid Pointer (IZqQueue::GetState2)", kQueueSource);
}

// Each case starts from a freshly bound object, so the unbinding caused by the failure can be seen
// through get_Name afterwards.
TEST_F(QueueObjectTest, SetQueueRefusesBadDefinitionsAndUnbinds) {
  struct Case {
    const char* what;
    const wchar_t* name;
    long queue_size;
    long buffer_size;
    long prealloc;  // -100: use SetQueue (short form)
    const wchar_t* message;
  };
  const Case kCases[] = {
      {"empty name", L"", 4096, 256, -100, L"A queue name is required."},
      {"zero buffer", nullptr, 4096, 0, -100, L"Buffer size must be greater than zero."},
      {"buffer above queue", nullptr, 4096, 4097, -100,
       L"Queue size cannot be less than the maximum buffer size."},
      {"empty name, long form", L"", 4096, 256, 0, L"A queue name is required."},
      {"negative overflow size", nullptr, 4096, 256, -1,
       L"Preallocated overflow file size cannot be negative."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Ref<IZqQueue> queue = BoundQueue();
    // A null name in the table means the fixture's valid name_ is used, so only the field under
    // test is wrong. For example, "zero buffer" binds name_ with buffer size 0.
    Bstr name(c.name != nullptr ? std::wstring(c.name) : name_);
    Bstr folder(folder_);
    Bstr empty;
    ClearError();
    // The sentinel -100 selects the short SetQueue; any other value goes to SetQueue2 with that
    // overflow size and empty email strings.
    HRESULT hr =
        c.prealloc == -100
            ? queue->SetQueue(name.get(), folder.get(), c.queue_size,
                              c.buffer_size, VARIANT_TRUE)
            : queue->SetQueue2(name.get(), folder.get(), c.queue_size,
                               c.buffer_size, c.prealloc, empty.get(),
                               empty.get(), empty.get(), VARIANT_TRUE);
    ExpectError(hr, E_INVALIDARG, c.message, kQueueSource);
    // The object was bound before; a failed SetQueue leaves it unbound.
    Bstr out;
    ClearError();
    ExpectError(queue->get_Name(out.Out()), E_INVALIDARG, kNotDefined,
                kQueueSource);
  }
}

TEST_F(QueueObjectTest, PropertiesReadAndChangeTheSharedConfiguration) {
  Ref<IZqQueue> queue = NewQueue();
  Bstr name(name_), folder(folder_), server(L"mail.example"),
      sender(L"queue@example"), recipients(L"ops@example;line@example");
  ClearError();
  ExpectOk(queue->SetQueue2(name.get(), folder.get(), 4096, 256, 0,
                            server.get(), sender.get(), recipients.get(),
                            VARIANT_TRUE));
  Bstr text;
  ExpectOk(queue->get_Name(text.Out()));
  EXPECT_EQ(name_, text.Str());
  ExpectOk(queue->get_PrimaryFileName(text.Out()));
  // File names are built as folder, backslash, name, then "_primary.queue". With folder C:\Q and
  // name q this gives C:\Q\q_primary.queue, and likewise for secondary and overflow.
  EXPECT_EQ(folder_ + L"\\" + name_ + L"_primary.queue", text.Str());
  ExpectOk(queue->get_SecondaryFileName(text.Out()));
  EXPECT_EQ(folder_ + L"\\" + name_ + L"_secondary.queue", text.Str());
  ExpectOk(queue->get_OverflowFileName(text.Out()));
  EXPECT_EQ(folder_ + L"\\" + name_ + L"_overflow.queue", text.Str());
  ExpectOk(queue->get_EmailServer(text.Out()));
  EXPECT_EQ(L"mail.example", text.Str());
  ExpectOk(queue->get_EmailSender(text.Out()));
  EXPECT_EQ(L"queue@example", text.Str());
  ExpectOk(queue->get_EmailRecipients(text.Out()));
  EXPECT_EQ(L"ops@example;line@example", text.Str());
  LONG number = -1;
  ExpectOk(queue->get_QueueSize(&number));
  EXPECT_EQ(4096, number);
  ExpectOk(queue->get_MaximumBufferSize(&number));
  EXPECT_EQ(256, number);
  ExpectOk(queue->get_WaitMilliseconds(&number));
  // SetQueue2 takes no wait time, so 100 is the value the binding starts with.
  EXPECT_EQ(100, number);
  ExpectOk(queue->get_PreallocOverflowSize(&number));
  EXPECT_EQ(0, number);

  // A second object bound to the same name shares the record.
  Ref<IZqQueue> other = BoundQueue();
  Bstr changed(L"C:\\elsewhere\\p.queue");
  ExpectOk(other->put_PrimaryFileName(changed.get()));
  ExpectOk(other->put_WaitMilliseconds(0));
  // A null string is accepted as a setting and is read back as null below.
  ExpectOk(other->put_EmailServer(nullptr));
  ExpectOk(queue->get_PrimaryFileName(text.Out()));
  EXPECT_EQ(L"C:\\elsewhere\\p.queue", text.Str());
  ExpectOk(queue->get_WaitMilliseconds(&number));
  EXPECT_EQ(0, number);
  ExpectOk(queue->get_EmailServer(text.Out()));
  EXPECT_TRUE(text.IsNull());  // empty comes back as a null string
  // SetPath rebuilds all three file names under folder_, which undoes the primary file name set
  // through other.
  ExpectOk(queue->SetPath(folder.get()));
}

// The binding gives no email server, so the getter replaces the caller's "not null" value with a
// null string.
TEST_F(QueueObjectTest, EmailSettingsOfAShortBindingAreNull) {
  Ref<IZqQueue> queue = BoundQueue();
  Bstr text(L"not null");
  ExpectOk(queue->get_EmailServer(text.Out()));
  EXPECT_TRUE(text.IsNull());
}

TEST_F(QueueObjectTest, NumericSettersCheckTheirValues) {
  struct Case {
    const char* what;
    int property;  // 0 QueueSize, 1 MaximumBufferSize, 2 WaitMilliseconds
    long value;
    const wchar_t* message;  // null: accepted
  };
  // Bound with queue size 4096 and buffer size 256.
  const Case kCases[] = {
      {"queue size equal to buffer", 0, 256, nullptr},
      {"queue size below buffer", 0, 255,
       L"Queue size cannot be less than the maximum buffer size."},
      {"buffer zero", 1, 0, L"Buffer size must be greater than zero."},
      {"buffer negative", 1, -5, L"Buffer size must be greater than zero."},
      {"buffer above queue", 1, 4097,
       L"Queue size cannot be less than the maximum buffer size."},
      {"buffer equal to queue", 1, 4096, nullptr},
      {"wait zero", 2, 0, nullptr},
      {"wait negative", 2, -1, L"Wait time cannot be less than zero."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh object with a unique queue name, so a value accepted in one case
    // cannot carry over through the shared record into the next.
    Ref<IZqQueue> queue = NewQueue();
    Bstr name(zqtest::W(zqtest::UniqueName("setter"))), folder(folder_);
    ASSERT_EQ(S_OK, queue->SetQueue(name.get(), folder.get(), 4096, 256,
                                    VARIANT_TRUE));
    // The value read before the setter is what a refused change must leave in place.
    LONG before = 0;
    ClearError();
    HRESULT hr;
    if (c.property == 0) {
      queue->get_QueueSize(&before);
      hr = queue->put_QueueSize(c.value);
    } else if (c.property == 1) {
      queue->get_MaximumBufferSize(&before);
      hr = queue->put_MaximumBufferSize(c.value);
    } else {
      queue->get_WaitMilliseconds(&before);
      hr = queue->put_WaitMilliseconds(c.value);
    }
    LONG after = 0;
    if (c.message == nullptr) {
      ExpectOk(hr);
    } else {
      ExpectError(hr, E_INVALIDARG, c.message, kQueueSource);
    }
    if (c.property == 0) queue->get_QueueSize(&after);
    if (c.property == 1) queue->get_MaximumBufferSize(&after);
    if (c.property == 2) queue->get_WaitMilliseconds(&after);
    // Accepted cases must read back the new value, refused ones the old one. For example, "queue
    // size below buffer" (255) must still read 4096. The two cases with equal sizes are accepted,
    // so the size comparison is strict.
    EXPECT_EQ(c.message == nullptr ? c.value : before, after);
  }
}

TEST_F(QueueObjectTest, SetPathRenamesTheThreeFiles) {
  Ref<IZqQueue> queue = BoundQueue();
  Bstr path(L"C:\\Queues");
  ExpectOk(queue->SetPath(path.get()));
  Bstr text;
  queue->get_PrimaryFileName(text.Out());
  EXPECT_EQ(L"C:\\Queues\\" + name_ + L"_primary.queue", text.Str());
  queue->get_SecondaryFileName(text.Out());
  EXPECT_EQ(L"C:\\Queues\\" + name_ + L"_secondary.queue", text.Str());
  queue->get_OverflowFileName(text.Out());
  EXPECT_EQ(L"C:\\Queues\\" + name_ + L"_overflow.queue", text.Str());

  Bstr empty(L"");
  ClearError();
  // An empty path and a null path give the same error, and neither changes the file names, as the
  // read below shows.
  ExpectError(queue->SetPath(empty.get()), E_INVALIDARG,
              L"Path cannot be blank.", kQueueSource);
  ClearError();
  ExpectError(queue->SetPath(nullptr), E_INVALIDARG, L"Path cannot be blank.",
              kQueueSource);
  queue->get_PrimaryFileName(text.Out());
  EXPECT_EQ(L"C:\\Queues\\" + name_ + L"_primary.queue", text.Str());

  // Back to the test's folder so that removal finds the files.
  Bstr folder(folder_);
  ExpectOk(queue->SetPath(folder.get()));
}

TEST_F(QueueObjectTest, GetState2ReportsStateCountsAndFillLevels) {
  Ref<IZqQueue> queue = BoundQueue();
  zqQueueStatesEnum state = zqOverflow;
  zqQueueErrorsEnum error = zqFile;
  Bstr state_text, error_text, message(L"stale");
  LONG messages = -1, last_error = -1;
  double primary = -1, secondary = -1, overflow = -1;
  Variant size;
  // A BSTR variant is placed here to show that an old non-empty value does not stay in the output.
  V_VT(&size.v) = VT_BSTR;  // anything but empty is cleared first
  V_BSTR(&size.v) = SysAllocString(L"old");
  ExpectOk(queue->GetState2(&state, state_text.Out(), &messages, &last_error,
                            &error, error_text.Out(), message.Out(), &primary,
                            &secondary, &overflow, &size.v));
  EXPECT_EQ(zqPrimary, state);
  EXPECT_EQ(L"zqPrimary", state_text.Str());
  EXPECT_EQ(0, messages);
  EXPECT_EQ(0, last_error);
  EXPECT_EQ(zqOK, error);
  EXPECT_EQ(L"zqOK", error_text.Str());
  EXPECT_TRUE(message.IsNull());
  EXPECT_EQ(0.0, primary);
  EXPECT_EQ(0.0, secondary);
  EXPECT_EQ(0.0, overflow);
  // The size comes back as a 64-bit integer variant; it is 0 on an unused queue.
  EXPECT_EQ(VT_I8, V_VT(&size.v));
  EXPECT_EQ(0, V_I8(&size.v));

  Ref<IZqWriter> writer = BoundWriter();
  // Three 10-byte messages raise the count to 3 and the primary fill level above 0 while keeping
  // it under 1.0.
  for (int i = 0; i < 3; ++i) PutBytes(writer.get(), "0123456789");
  ExpectOk(queue->GetState2(&state, state_text.Out(), &messages, &last_error,
                            &error, error_text.Out(), message.Out(), &primary,
                            &secondary, &overflow, &size.v));
  EXPECT_EQ(3, messages);
  EXPECT_GT(primary, 0.0);
  EXPECT_LT(primary, 1.0);

  // GetState gives the same seven outputs.
  LONG count = 0;
  // count is a separate variable, so the 3 checked next can only have been written by GetState.
  ExpectOk(queue->GetState(&state, state_text.Out(), &count, &last_error,
                           &error, error_text.Out(), message.Out()));
  EXPECT_EQ(3, count);
  EXPECT_EQ(L"zqPrimary", state_text.Str());
}

TEST_F(QueueObjectTest, RemoveRefusesDataUnlessForced) {
  Ref<IZqQueue> queue = BoundQueue();
  Ref<IZqWriter> writer = BoundWriter();
  PutBytes(writer.get(), "payload");
  ClearError();
  // Without force, a queue that still holds a message is refused with E_FAIL and stays in place,
  // so the forced call that follows has something to remove.
  ExpectError(queue->Remove(VARIANT_FALSE), E_FAIL,
              L"There is still data in the queue.", kQueueSource);
  ExpectOk(queue->Remove(VARIANT_TRUE));

  zqQueueStatesEnum state = zqPrimary;
  zqQueueErrorsEnum error = zqOK;
  Bstr state_text, error_text, message;
  LONG messages = 0, last_error = 0;
  ExpectOk(queue->GetState(&state, state_text.Out(), &messages, &last_error,
                           &error, error_text.Out(), message.Out()));
  // After a forced removal the state reads zqRemove, with matching text, while the object can
  // still be queried.
  EXPECT_EQ(zqRemove, state);
  EXPECT_EQ(L"zqRemove", state_text.Str());

  // Every process's puts are refused from now on; the object stays bound.
  Bstr text(L"late");
  ClearError();
  // The writer was bound before the removal, yet its put now fails with E_FAIL, reported under the
  // writer's own error source.
  ExpectError(writer->PutText(text.get()), E_FAIL,
              L"Queue is not accessible.  It is being removed.", kWriterSource);
  Bstr out;
  ExpectOk(queue->get_Name(out.Out()));
}

}  // namespace
}  // namespace zqcom
