/*
 * Builds the calling thread's COM error object for a failed automation call. The result is always
 * DISP_E_EXCEPTION, whether or not an error object could be made.
 */
#include "automation/zq_report_com_error.h"

HRESULT ReportComError(REFCLSID coclass, const OLECHAR* description) {
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create)) || create == nullptr) {
    return DISP_E_EXCEPTION;
  }
  create->SetGUID(GUID_NULL);
  LPOLESTR prog_id = nullptr;
  if (ProgIDFromCLSID(coclass, &prog_id) == S_OK && prog_id != nullptr) {
    create->SetSource(prog_id);
  }
  // ProgIDFromCLSID allocates the ProgID with the COM task allocator, so it is freed here once
  // SetSource has been called.
  if (prog_id != nullptr) CoTaskMemFree(prog_id);
  create->SetDescription(const_cast<LPOLESTR>(description));
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo,
                                       reinterpret_cast<void**>(&info)))) {
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
  return DISP_E_EXCEPTION;
}
