// ZqMethodFrame: the frame that every method of IZqQueue, IZqWriter and
// IZqReader runs in.
//
//   1. Entry line "Method - Start" (switch "Interface").
//   2. The method's own checks. A failing check is a validation failure
//      (Fail): "Validation: " + text logged with the result's name (switch
//      "Validation"), the text set as COM error information with the
//      object's ProgID as source, the result returned at once and no exit
//      line written.
//   3. The body; where the engine hands back a message, EngineReport turns
//      it (or the connection's last error description) into error
//      information and the result goes on unchanged.
//   4. Any exception becomes E_UNEXPECTED with the line
//      "<qualified name>: E_UNEXPECTED", whatever the switches say.
//   5. Exit line "Method - End (<result name>)" (switch "Interface").
//
// Use:  return ZqMethodFrame(CLSID_Queue, "IZqQueue::get_Name")
//           .Run([&](ZqMethodFrame& frame) -> HRESULT { ... });
// A frame lives for one call on one thread and is not shared.
#ifndef ZQ_AUTOMATION_ZQ_METHOD_FRAME_H_
#define ZQ_AUTOMATION_ZQ_METHOD_FRAME_H_

#include "automation/zq_com_interfaces.h"
#include "platform/env.h"

class ZqMethodFrame {
 public:
  // `qualified_name` ("IZqWriter::PutText") must outlive the frame.
  ZqMethodFrame(REFCLSID coclass, const char* qualified_name);
  virtual ~ZqMethodFrame();
  ZqMethodFrame(const ZqMethodFrame&) = delete;
  ZqMethodFrame& operator=(const ZqMethodFrame&) = delete;

  // Runs `body(*this)` between the entry and exit lines, inside the
  // exception guard, and returns its result.
  template <typename Body>
  HRESULT Run(Body body) {
    HRESULT result;
    try {
      Enter();
      result = body(*this);
    } catch (...) {
      result = Unexpected();
    }
    return Leave(result);
  }

  // Validation failure with `text`: reported, and the call ends without an
  // exit line. Returns `result`.
  HRESULT Fail(HRESULT result, const ZqString& text);
  // E_POINTER, "Invalid Pointer (<qualified name>)".
  HRESULT FailPointer();
  // E_INVALIDARG, 505 "Queue is not defined.".
  HRESULT FailNotDefined();

  // Reports `text` for `result` as a validation failure does (log line and
  // error information) but lets the call go on to its exit line.
  void Report(HRESULT result, const ZqString& text);

  // The engine report rule: the engine's `message` when not empty, else, for
  // a failure, the description recorded on `connection` (may be null); an
  // E_POINTER result wraps the text as "Invalid Pointer (<text>)". Reports
  // the text, if any, and returns `result` unchanged, also a success.
  HRESULT EngineReport(HRESULT result, BSTR message, ZqConnection* connection);

  const char* QualifiedName() const { return qualified_name_; }

  // The 505 text, loaded from the string table.
  static ZqString NotDefinedText();

 private:
  void Enter();
  HRESULT Unexpected();
  HRESULT Leave(HRESULT result);

  const CLSID& coclass_;
  const char* qualified_name_;
  bool ended_by_validation_;
};

#endif  // ZQ_AUTOMATION_ZQ_METHOD_FRAME_H_
