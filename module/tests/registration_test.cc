// Registration: regsvr32 writes exactly the class keys of the three classes
// and the type library; regsvr32 /u removes them and leaves HKCR\CLSID.
#include <algorithm>
#include <set>

#include "module/tests/com_test_util.h"

namespace zqcom {
namespace {

// Pairs each coclass's short name, from which its ProgIDs and description text are built, with a
// pointer to its CLSID.
struct ClassKeys {
  const wchar_t* name;
  const CLSID* clsid;
};
// The three classes that both ExpectRegistered and ExpectUnregistered walk; a class added here is
// checked by both.
const ClassKeys kClasses[] = {
    {L"Writer", &CLSID_Writer},
    {L"Reader", &CLSID_Reader},
    {L"Queue", &CLSID_Queue},
};

// StringFromGUID2 writes the braced registry form, 38 characters plus the terminator, so 40
// characters is enough room.
std::wstring GuidText(REFGUID guid) {
  wchar_t text[40] = {};
  StringFromGUID2(guid, text, 40);
  return text;
}

// Opens the key under HKEY_CLASSES_ROOT for reading and closes it at once. Any open failure,
// including a denied access, counts as absent.
bool KeyExists(const std::wstring& key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(handle);
  return true;
}

// Subkey names and string values (name -> data; "" is the default value).
struct KeyContent {
  // Stays false when the key cannot be opened, and subkeys and values then stay empty.
  bool exists = false;
  std::set<std::wstring> subkeys;
  std::vector<std::pair<std::wstring, std::wstring>> values;
  // Searches linearly. An absent value gives the marker "<missing>", so it never equals an
  // expected value that was really written.
  std::wstring Value(const std::wstring& name) const {
    for (const auto& value : values) {
      if (value.first == name) return value.second;
    }
    return L"<missing>";
  }
};

// Reads one level only. Each enumeration stops at the first result other than ERROR_SUCCESS,
// normally the end of the items. A name over 255 characters or data over 2048 bytes also stops it,
// so the content is then cut short without an error.
KeyContent ReadKey(const std::wstring& key) {
  KeyContent content;
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) !=
      ERROR_SUCCESS) {
    return content;
  }
  content.exists = true;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    // Reset on every pass because RegEnumKeyExW overwrites it with the name's length, which
    // excludes the terminator.
    DWORD length = 256;
    if (RegEnumKeyExW(handle, i, name, &length, nullptr, nullptr, nullptr,
                      nullptr) != ERROR_SUCCESS) {
      break;
    }
    content.subkeys.insert(std::wstring(name, length));
  }
  for (DWORD i = 0;; ++i) {
    DWORD length = 256;
    DWORD type = 0;
    BYTE data[2048];
    // Reset on every pass; RegEnumValueW replaces it with the data's byte count, which for a
    // string includes the terminating NUL.
    DWORD size = sizeof(data);
    if (RegEnumValueW(handle, i, name, &length, nullptr, &type, data, &size) !=
        ERROR_SUCCESS) {
      break;
    }
    // Every value the registration writes must be a plain string. A mismatch is recorded, but the
    // data is still read as wide text.
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type) << zqtest::N(key);
    std::wstring text(reinterpret_cast<wchar_t*>(data), size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    content.values.emplace_back(std::wstring(name, length), text);
  }
  RegCloseKey(handle);
  return content;
}

// Registry paths may differ in letter case from DllPath(), so both sides are lowered one character
// at a time before comparing.
std::wstring Lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), ::towlower);
  return text;
}

// Checks the exact shape of the key: only a CLSID subkey and only a default value equal to the
// description. The CLSID subkey must have no subkeys and only a default value, the braced CLSID
// text. Any extra subkey or value fails.
void ExpectProgIdKey(const std::wstring& prog_id, const std::wstring& description,
                     const std::wstring& clsid) {
  SCOPED_TRACE(zqtest::N(prog_id));
  KeyContent key = ReadKey(prog_id);
  // A fatal assertion returns only from this helper; the caller goes on to its next key.
  ASSERT_TRUE(key.exists);
  EXPECT_EQ(std::set<std::wstring>{L"CLSID"}, key.subkeys);  // no CurVer
  ASSERT_EQ(1u, key.values.size());
  EXPECT_EQ(description, key.Value(L""));
  KeyContent clsid_key = ReadKey(prog_id + L"\\CLSID");
  EXPECT_TRUE(clsid_key.subkeys.empty());
  ASSERT_EQ(1u, clsid_key.values.size());
  EXPECT_EQ(clsid, clsid_key.Value(L""));
}

void ExpectRegistered() {
  for (const ClassKeys& c : kClasses) {
    // For example "Writer" gives "Writer Class" and the ProgIDs Quill.ZovezoZurov.Writer.1 and
    // Quill.ZovezoZurov.Writer.
    const std::wstring description = std::wstring(c.name) + L" Class";
    const std::wstring clsid = GuidText(*c.clsid);
    const std::wstring prog_id = std::wstring(L"Quill.ZovezoZurov.") + c.name;
    // The versioned and version-independent ProgIDs must carry the same description and point to
    // the same CLSID.
    ExpectProgIdKey(prog_id + L".1", description, clsid);
    ExpectProgIdKey(prog_id, description, clsid);

    SCOPED_TRACE(zqtest::N(clsid));
    KeyContent key = ReadKey(L"CLSID\\" + clsid);
    ASSERT_TRUE(key.exists);
    // No TypeLib, no Version.
    EXPECT_EQ((std::set<std::wstring>{L"InprocServer32", L"ProgID",
                                      L"VersionIndependentProgID"}),
              key.subkeys);
    ASSERT_EQ(1u, key.values.size());
    EXPECT_EQ(description, key.Value(L""));
    // ProgID must name the versioned form and VersionIndependentProgID the bare form.
    KeyContent prog = ReadKey(L"CLSID\\" + clsid + L"\\ProgID");
    EXPECT_EQ(prog_id + L".1", prog.Value(L""));
    KeyContent independent =
        ReadKey(L"CLSID\\" + clsid + L"\\VersionIndependentProgID");
    EXPECT_EQ(prog_id, independent.Value(L""));
    KeyContent server = ReadKey(L"CLSID\\" + clsid + L"\\InprocServer32");
    EXPECT_TRUE(server.subkeys.empty());
    // Exactly two values: the default, which holds the DLL path, and ThreadingModel.
    EXPECT_EQ(2u, server.values.size());
    EXPECT_EQ(Lower(DllPath()), Lower(server.Value(L"")));
    EXPECT_EQ(L"both", server.Value(L"ThreadingModel"));
  }
  // Only the 7.1 version key is checked here.
  EXPECT_TRUE(KeyExists(L"TypeLib\\" + GuidText(LIBID_ZqZovezoZurov) + L"\\7.1"));
  // The type library's dual interfaces, old and new, for the automation
  // marshaller.
  for (REFIID iid : {IID_IZqQueue, IID_IZqQueue2, IID_IZqWriter, IID_IZqReader,
                     IID_IZqReader2}) {
    EXPECT_TRUE(KeyExists(L"Interface\\" + GuidText(iid))) << zqtest::N(GuidText(iid));
  }
}

// Checks the inverse of ExpectRegistered. Neither the 7.0 nor the 7.1 version key may remain,
// while HKCR\CLSID itself must survive.
void ExpectUnregistered() {
  for (const ClassKeys& c : kClasses) {
    const std::wstring prog_id = std::wstring(L"Quill.ZovezoZurov.") + c.name;
    EXPECT_FALSE(KeyExists(prog_id + L".1"));
    EXPECT_FALSE(KeyExists(prog_id));
    EXPECT_FALSE(KeyExists(L"CLSID\\" + GuidText(*c.clsid)));
  }
  EXPECT_TRUE(KeyExists(L"CLSID"));
  EXPECT_FALSE(KeyExists(L"TypeLib\\" + GuidText(LIBID_ZqZovezoZurov) + L"\\7.0"));
  EXPECT_FALSE(KeyExists(L"TypeLib\\" + GuidText(LIBID_ZqZovezoZurov) + L"\\7.1"));
  // Only the two newer interfaces must be gone; the older ones are not checked either way.
  for (REFIID iid : {IID_IZqQueue2, IID_IZqReader2}) {
    EXPECT_FALSE(KeyExists(L"Interface\\" + GuidText(iid)));
  }
}

TEST(RegistrationTest, Regsvr32WritesExactlyTheClassKeys) {
  ASSERT_EQ(0u, RunRegsvr32(false));
  ExpectRegistered();
}

// The test registers again at its end, so the registry is left in the state the first test checks.
TEST(RegistrationTest, UnregisterRemovesTheKeysAndRegisterRestoresThem) {
  ASSERT_EQ(0u, RunRegsvr32(true));
  ExpectUnregistered();
  // A second removal finds nothing to remove and still succeeds.
  EXPECT_EQ(0u, RunRegsvr32(true));
  ExpectUnregistered();
  ASSERT_EQ(0u, RunRegsvr32(false));
  ExpectRegistered();
}

TEST(RegistrationTest, TypeLibraryDescribesTheInterfaces) {
  ITypeLib* raw = nullptr;
  // Clients that ask for 7.0 get the compatible 7.1.
  ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_ZqZovezoZurov, 7, 0, 1033, &raw));
  Ref<ITypeLib> library(raw);
  TLIBATTR* attributes = nullptr;
  ASSERT_EQ(S_OK, library->GetLibAttr(&attributes));
  EXPECT_EQ(7, attributes->wMajorVerNum);
  EXPECT_EQ(1, attributes->wMinorVerNum);
  EXPECT_EQ(1033u, attributes->lcid);
  // GetLibAttr allocates the attributes, and they must be released through the same library.
  library->ReleaseTLibAttr(attributes);

  Bstr name, doc;
  // Index -1 asks for the library's own name and help string and not those of a type.
  ASSERT_EQ(S_OK, library->GetDocumentation(-1, name.Out(), doc.Out(), nullptr,
                                            nullptr));
  EXPECT_EQ(L"ZqZovezoZurov", name.Str());
  EXPECT_EQ(L"Quill Memory Queue", doc.Str());

  // Types in the library's order, with their help strings.
  const std::pair<const wchar_t*, const wchar_t*> kTypes[] = {
      {L"zqQueueStatesEnum", L"Possible queue states"},
      {L"zqQueueErrorsEnum", L"Possible queue erros"},
      {L"IZqQueue", L"IZqQueue Interface"},
      {L"IZqQueue2", L"IZqQueue2 Interface"},
      {L"Queue", L"Queue Class"},
      {L"IZqWriter", L"IZqWriter Interface"},
      {L"Writer", L"Writer Class"},
      {L"IZqReader", L"IZqReader Interface"},
      {L"IZqReader2", L"IZqReader2 Interface"},
      {L"Reader", L"Reader Class"},
  };
  // The count is asserted first, so the loop cannot index past kTypes.
  ASSERT_EQ(10u, library->GetTypeInfoCount());
  for (UINT i = 0; i < 10; ++i) {
    ASSERT_EQ(S_OK, library->GetDocumentation(i, name.Out(), doc.Out(),
                                              nullptr, nullptr));
    EXPECT_EQ(kTypes[i].first, name.Str());
    EXPECT_EQ(kTypes[i].second, doc.Str());
  }

  // Each coclass's default interface is its newest; the older one is still
  // listed.
  struct Default {
    REFCLSID clsid;
    REFIID newest;
    REFIID older;
  };
  // Writer has one interface, so newest and older name the same IID, and the check then only needs
  // IZqWriter to be the default.
  const Default kDefaults[] = {
      {CLSID_Queue, IID_IZqQueue2, IID_IZqQueue},
      {CLSID_Writer, IID_IZqWriter, IID_IZqWriter},
      {CLSID_Reader, IID_IZqReader2, IID_IZqReader},
  };
  for (const Default& d : kDefaults) {
    SCOPED_TRACE(zqtest::N(GuidText(d.clsid)));
    ITypeInfo* raw_class = nullptr;
    ASSERT_EQ(S_OK, library->GetTypeInfoOfGuid(d.clsid, &raw_class));
    Ref<ITypeInfo> coclass(raw_class);
    TYPEATTR* type = nullptr;
    ASSERT_EQ(S_OK, coclass->GetTypeAttr(&type));
    // The count is copied before ReleaseTypeAttr, because the TYPEATTR must not be read after it
    // is released.
    const UINT count = type->cImplTypes;
    coclass->ReleaseTypeAttr(type);
    bool default_found = false;
    bool older_found = false;
    for (UINT i = 0; i < count; ++i) {
      INT flags = 0;
      HREFTYPE ref = 0;
      ITypeInfo* raw_face = nullptr;
      ASSERT_EQ(S_OK, coclass->GetImplTypeFlags(i, &flags));
      ASSERT_EQ(S_OK, coclass->GetRefTypeOfImplType(i, &ref));
      // Each implemented interface is reached through its HREFTYPE, and its TYPEATTR then supplies
      // its IID.
      ASSERT_EQ(S_OK, coclass->GetRefTypeInfo(ref, &raw_face));
      Ref<ITypeInfo> face(raw_face);
      TYPEATTR* face_type = nullptr;
      ASSERT_EQ(S_OK, face->GetTypeAttr(&face_type));
      const GUID guid = face_type->guid;
      face->ReleaseTypeAttr(face_type);
      // Every implemented type flagged as default must be the newest interface, and at least one
      // must be flagged.
      if ((flags & IMPLTYPEFLAG_FDEFAULT) != 0) {
        EXPECT_TRUE(IsEqualGUID(d.newest, guid));
        default_found = true;
      }
      // The older interface is looked for whatever its flags are.
      if (IsEqualGUID(d.older, guid)) older_found = true;
    }
    EXPECT_TRUE(default_found);
    EXPECT_TRUE(older_found);
  }

  // A few members with their dispids, names and help strings.
  struct Member {
    REFIID iid;
    const wchar_t* name;
    DISPID id;
    const wchar_t* help;
  };
  const Member kMembers[] = {
      {IID_IZqQueue, L"Name", 0, L"Get the name of the queue."},
      {IID_IZqQueue, L"SetPath", 7,
       L"Set the path for the files.  Will change the primary, secondary and "
       L"overflow filenames."},
      {IID_IZqQueue, L"Remove", 9,
       L"Remove the queue.  Force removal even if there is still data in "
       L"files."},
      {IID_IZqQueue, L"EmailRecipients", 16, L"Get the email recipients."},
      {IID_IZqWriter, L"PutQMsg", 7, L"Put a blob into the queue."},
      {IID_IZqReader, L"GetBlobWithDelete", 6,
       L"Get a blob from the queue with automatic delete."},
      {IID_IZqReader, L"SetQueue2", 8, L"Set queue name to use."},
      {IID_IZqQueue2, L"Name", 0, L"Get the name of the queue."},
      {IID_IZqQueue2, L"OverflowFileSize", 26,
       L"Size of the overflow files in bytes, at the last Refresh."},
      {IID_IZqReader2, L"GetBlobWithDelete", 6,
       L"Get a blob from the queue with automatic delete."},
      {IID_IZqReader2, L"ReceiveText", 10,
       L"Wait up to TimeoutMilliseconds for a message, then read it as text "
       L"and delete it; empty after the timeout."},
  };
  for (const Member& member : kMembers) {
    SCOPED_TRACE(zqtest::N(member.name));
    ITypeInfo* raw_info = nullptr;
    ASSERT_EQ(S_OK, library->GetTypeInfoOfGuid(member.iid, &raw_info));
    Ref<ITypeInfo> info(raw_info);
    // GetIDsOfNames takes a non-const array, so the const name is cast.
    LPOLESTR names[] = {const_cast<LPOLESTR>(member.name)};
    MEMBERID id = -1;
    // Both Name entries expect dispid 0, in IZqQueue and in IZqQueue2.
    ASSERT_EQ(S_OK, info->GetIDsOfNames(names, 1, &id));
    EXPECT_EQ(member.id, id);
    ASSERT_EQ(S_OK, info->GetDocumentation(id, nullptr, doc.Out(), nullptr,
                                           nullptr));
    EXPECT_EQ(member.help, doc.Str());
  }
}

}  // namespace
}  // namespace zqcom
