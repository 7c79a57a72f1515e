// The mailer library's type library and factories, in process: the six
// coclasses and their interfaces against the published member lists (name,
// DISPID, kind in slot order), the factories in their order (the served
// classes make objects), the Mailer's members through late binding, and
// registration in a registry store of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mailer/MailerAutomation.h"
#include "mailer/TolvaneCOM.h"
#include "platform/Automation.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"

using namespace platform;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

struct ComExpectedClass {
  const char* name;
  const char* help;
  const char* iface;
  const char* ifaceHelp;
  // Members in slot order from 7: "Name DISPID kind" (g get, p put, m method).
  std::vector<std::string> members;
};

// Written from the published interface tables, not from the code.
const std::vector<ComExpectedClass> kComExpectedClasses = {
    {"Mailer",
     "Mailer Object",
     "IMailer",
     "Dispatch interface for Mailer Object",
     {"RemoteHost 201 g",
      "RemoteHost 201 p",
      "FromAddress 202 g",
      "FromAddress 202 p",
      "FromName 203 g",
      "FromName 203 p",
      "BodyText 204 g",
      "BodyText 204 p",
      "Subject 205 g",
      "Subject 205 p",
      "Recipients 206 g",
      "Recipients 206 p",
      "MailFrom 207 g",
      "MailFrom 207 p",
      "ContentTransferEncoding 208 g",
      "ContentTransferEncoding 208 p",
      "Charset 209 g",
      "Charset 209 p",
      "IsHTML 210 g",
      "IsHTML 210 p",
      "Result 211 g",
      "Response 212 g",
      "Reset 213 m",
      "Helo 214 g",
      "Helo 214 p",
      "AddRecipient 215 m",
      "AddCc 216 m",
      "AddBcc 217 m",
      "SendMail 218 m",
      "AddCustomHeader 219 m",
      "AddAddress 220 m",
      "AddReplyTo 221 m",
      "AddAttachment 222 m",
      "EncodeHeader 223 m",
      "AddEmbeddedImage 224 m",
      "AppendBodyFromFile 225 m",
      "ResetRecipients 226 m",
      "UserName 227 g",
      "UserName 227 p",
      "Password 228 g",
      "Password 228 p"}},
    {"IMMessage",
     "IM Jabber Object",
     "IIMMessage",
     "Dispatch interface for IMMessage Object",
     {"MessageBody 201 g", "MessageBody 201 p", "MessageFrom 202 g", "MessageFrom 202 p", "MessageSubject 203 g",
      "MessageSubject 203 p", "MessageTo 204 g", "MessageTo 204 p", "MessageType 205 g", "MessageType 205 p",
      "MessageTag 206 g", "MessageTag 206 p", "Reset 207 m", "SendMessage 208 m", "AddAttribute 209 m",
      "AddTag 210 m", "IsOnline 211 m"}},
    {"ZEK",
     "Tolvane Data Packager",
     "IZEK",
     "Dispatch interface for ZEK",
     // 205 stands before 204.
     {"AddFiles 201 m", "RestoreFiles 202 m", "ListFiles 203 m", "RestoreFilesEx 205 m", "AddFilesEx 204 m"}},
    {"GroupWare",
     "Tolvane GroupWare",
     "IGroupWare",
     "Dispatch interface for GroupWare",
     {"FunctionCall 201 m", "Connect 202 m", "Disconnect 203 m"}},
    {"ChallengeResponse",
     "Tolvane ChallengeResponse",
     "IChallengeResponse",
     "Dispatch interface for ChallengeResponse",
     {"FunctionCall 201 m"}},
    {"Tools", "Tools", "ITools", "Tools", {"ExecuteFile 201 m"}},
};

std::string ComMemberText(const MemberInfo& m) {
  const char kind = m.kind == MemberKind::Get ? 'g' : m.kind == MemberKind::Put ? 'p' : 'm';
  return std::string(m.name) + " " + std::to_string(m.dispid) + " " + kind;
}

TEST(TolvaneCOMTypeLibrary, CoclassesInterfacesAndMembersAsPublished) {
  const auto classes = TolvaneCOMClasses();
  ASSERT_EQ(classes.size(), kComExpectedClasses.size());
  std::vector<Guid> ids;
  for (size_t i = 0; i < classes.size(); ++i) {
    const ComExpectedClass& want = kComExpectedClasses[i];
    const TComClassRow& row = classes[i];
    SCOPED_TRACE(want.name);
    EXPECT_STREQ(row.info->className, want.name);
    EXPECT_STREQ(row.info->description, want.help);
    EXPECT_EQ(std::string(row.info->progId), std::string("TolvaneCOM.") + want.name);
    EXPECT_STREQ(row.info->threadingModel, "Free");
    EXPECT_EQ(row.info->libid, kTolvaneCOMLibId);
    EXPECT_STREQ(row.iface->name, want.iface);
    EXPECT_STREQ(row.iface->helpText, want.ifaceHelp);
    std::vector<std::string> got;
    int32_t slot = 7;
    for (const MemberInfo& m : row.iface->members) {
      EXPECT_EQ(m.slot, slot++);
      got.push_back(ComMemberText(m));
    }
    EXPECT_EQ(got, want.members);
    ids.push_back(row.info->clsid);
    ids.push_back(row.iface->iid);
  }
  // The type library lists the same interfaces in the same order.
  const TypeLibraryInfo& lib = TolvaneCOMTypeLibrary();
  EXPECT_STREQ(lib.name, "TolvaneCOM");
  EXPECT_STREQ(lib.helpText, "Tolvane COM Library");
  EXPECT_EQ(lib.major, 1);
  EXPECT_EQ(lib.minor, 0);
  ASSERT_EQ(lib.interfaces.size(), classes.size());
  for (size_t i = 0; i < classes.size(); ++i) EXPECT_EQ(lib.interfaces[i], classes[i].iface);
  // Every identifier is its own.
  ids.push_back(kTolvaneCOMLibId);
  for (size_t i = 0; i < ids.size(); ++i)
    for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]) << i << " " << j;
}

TEST(TolvaneCOMTypeLibrary, FactoriesInOrderAndEveryClassMakesObjects) {
  // Creation may read the registry (IMMessage): a store of the test's own.
  TempDir registry("tolvane-comreg");
  ScopedEnv env("TOLVANE_REGISTRY", registry.path().c_str());
  InstallTolvaneCOMFactories();
  InstallTolvaneCOMFactories();  // a second call adds nothing
  std::vector<std::string> names;
  for (const ClassInfo& info : RegisteredClasses()) names.push_back(info.className);
  EXPECT_EQ(names, (std::vector<std::string>{"Mailer", "IMMessage", "ZEK", "GroupWare", "ChallengeResponse",
                                             "Tools"}));
  for (const TComClassRow& row : TolvaneCOMClasses()) {
    SCOPED_TRACE(row.info->className);
    void* raw = nullptr;
    ASSERT_EQ(GetClassObject(row.info->clsid, IID_IClassFactory, &raw), S_OK);
    RefPtr<IClassFactory> factory = RefPtr<IClassFactory>::Adopt(static_cast<IClassFactory*>(raw));
    // Multi-instance: each request makes a new object.
    void* a = nullptr;
    void* b = nullptr;
    const HRESULT hr = factory->CreateInstance(nullptr, IID_IDispatch, &a);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &b), S_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(static_cast<IDispatch*>(a)->TypeInfo(), row.iface);
    static_cast<IDispatch*>(a)->Release();
    static_cast<IDispatch*>(b)->Release();
  }
}

// Calls one member by name; the result as text ("" for none), or "error
// 0xHHHHHHHH" on failure.
std::string ComCall(IDispatch* o, const char* name, int32_t flags, std::vector<Variant> args = {}) {
  Variant r;
  const HRESULT hr = InvokeByName(o, name, flags, args, &r);
  if (FailedResult(hr)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "error 0x%08X", unsigned(hr));
    return buf;
  }
  if (r.type() == VarType::String) return Utf8FromWide(r.stringValue());
  if (r.type() == VarType::Bool || r.type() == VarType::Int32) return std::to_string(r.intValue());
  return "";
}

RefPtr<IDispatch> ComNewMailer() {
  void* raw = nullptr;
  EXPECT_EQ(GetClassObject(kMailerClsid, IID_IClassFactory, &raw), S_OK);
  RefPtr<IClassFactory> factory = RefPtr<IClassFactory>::Adopt(static_cast<IClassFactory*>(raw));
  void* made = nullptr;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &made), S_OK);
  return RefPtr<IDispatch>::Adopt(static_cast<IDispatch*>(made));
}

TEST(TolvaneCOMMailer, PropertiesCrossAsWindows1252AndBooleansAsMinusOne) {
  InstallTolvaneCOMFactories();
  RefPtr<IDispatch> m = ComNewMailer();
  ASSERT_TRUE(m);
  // Fresh object: Reset has run.
  EXPECT_EQ(ComCall(m.get(), "RemoteHost", kInvokeGet), "localhost");
  EXPECT_EQ(ComCall(m.get(), "Result", kInvokeGet), "0");
  EXPECT_EQ(ComCall(m.get(), "IsHTML", kInvokeGet), "0");

  struct Row {
    const char* property;
    const char* put;   // UTF-8
    const char* read;  // UTF-8 as read back
  };
  const Row rows[] = {
      {"RemoteHost", "127.0.0.1:2525", "127.0.0.1:2525"},
      {"FromAddress", "a@example.com", "a@example.com"},
      // Windows-1252 holds é and €; a character outside it becomes "?".
      {"FromName", "Zoë € \xE4\xB8\xAD", "Zoë € ?"},
      {"Subject", "Grüße", "Grüße"},
      {"Recipients", "<x@example.com>;", "<x@example.com>;"},
      {"MailFrom", "s@example.com", "s@example.com"},
      {"ContentTransferEncoding", "8bit", "8bit"},
      {"Charset", "windows-1252", "windows-1252"},
      {"Helo", "client.example", "client.example"},
      {"UserName", "user", "user"},
      {"Password", "secret", "secret"},
      // BodyText is stored dot-stuffed.
      {"BodyText", "a\r\n.b\r\n", "a\r\n..b\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.property);
    EXPECT_EQ(ComCall(m.get(), row.property, kInvokePut, {Variant::Utf8(row.put)}), "");
    EXPECT_EQ(ComCall(m.get(), row.property, kInvokeGet), row.read);
  }
  EXPECT_EQ(ComCall(m.get(), "IsHTML", kInvokePut, {Variant::Bool(true)}), "");
  EXPECT_EQ(ComCall(m.get(), "IsHTML", kInvokeGet), "-1");
  // Read-only members have no put.
  EXPECT_EQ(ComCall(m.get(), "Result", kInvokePut, {Variant::Int(5)}), "error 0x80020003");
  EXPECT_EQ(ComCall(m.get(), "Response", kInvokePut, {Variant::Utf8("x")}), "error 0x80020003");

  EXPECT_EQ(ComCall(m.get(), "Reset", kInvokeMethod), "");
  EXPECT_EQ(ComCall(m.get(), "RemoteHost", kInvokeGet), "localhost");
  EXPECT_EQ(ComCall(m.get(), "FromName", kInvokeGet), "");
  EXPECT_EQ(ComCall(m.get(), "IsHTML", kInvokeGet), "0");
  // Reset keeps the credentials.
  EXPECT_EQ(ComCall(m.get(), "UserName", kInvokeGet), "user");
  EXPECT_EQ(ComCall(m.get(), "Password", kInvokeGet), "secret");
}

TEST(TolvaneCOMMailer, MethodsByNameAndById) {
  InstallTolvaneCOMFactories();
  RefPtr<IDispatch> m = ComNewMailer();
  EXPECT_EQ(ComCall(m.get(), "AddRecipient", kInvokeMethod, {Variant::Utf8("a@example.com"), Variant::Utf8("A")}), "");
  EXPECT_EQ(ComCall(m.get(), "AddCc", kInvokeMethod, {Variant::Utf8("c@example.com"), Variant::Utf8("")}), "");
  EXPECT_EQ(ComCall(m.get(), "AddBcc", kInvokeMethod, {Variant::Utf8("b@example.com"), Variant::Utf8("")}), "");
  EXPECT_EQ(ComCall(m.get(), "AddReplyTo", kInvokeMethod, {Variant::Utf8("r@example.com"), Variant::Utf8("")}), "");
  // A name with "@" in the Email place swaps.
  EXPECT_EQ(ComCall(m.get(), "AddAddress", kInvokeMethod, {Variant::Utf8("D"), Variant::Utf8("d@example.com")}), "");
  EXPECT_EQ(ComCall(m.get(), "Recipients", kInvokeGet),
            "<a@example.com>;<c@example.com>;<b@example.com>;<d@example.com>;");
  EXPECT_EQ(ComCall(m.get(), "ResetRecipients", kInvokeMethod), "");
  EXPECT_EQ(ComCall(m.get(), "Recipients", kInvokeGet), "");

  // EncodeHeader by DISPID 223; its charset is Charset, "us-ascii" when empty.
  std::vector<Variant> args{Variant::Utf8("a b")};
  Variant r;
  ASSERT_EQ(InvokeById(m.get(), 223, kInvokeMethod, args, &r), S_OK);
  EXPECT_EQ(Utf8FromWide(r.stringValue()), "=?us-ascii?Q?a_b?=");
  // Missing arguments and unknown names are the runtime's errors.
  EXPECT_EQ(ComCall(m.get(), "AddRecipient", kInvokeMethod, {Variant::Utf8("x")}), "error 0x8002000F");
  EXPECT_EQ(ComCall(m.get(), "NoSuchMember", kInvokeMethod), "error 0x80020006");
  // An unreadable body file changes nothing and raises nothing.
  EXPECT_EQ(ComCall(m.get(), "AppendBodyFromFile", kInvokeMethod, {Variant::Utf8("/nonexistent/body.txt")}), "");
  EXPECT_EQ(ComCall(m.get(), "BodyText", kInvokeGet), "");
  // A file that opens but cannot be read: the member's exception becomes
  // E_UNEXPECTED with its text, and the text stays as it was.
  EXPECT_EQ(ComCall(m.get(), "AppendBodyFromFile", kInvokeMethod, {Variant::Utf8("/proc/self/mem")}),
            "error 0x8000FFFF");
  EXPECT_NE(ErrorText().find("/proc/self/mem"), std::string::npos) << ErrorText();
  EXPECT_EQ(ComCall(m.get(), "BodyText", kInvokeGet), "");
}

TEST(TolvaneCOMMailer, LiveObjectsKeepTheLibraryLoaded) {
  InstallTolvaneCOMFactories();
  const int32_t before = LiveObjectCount();
  {
    RefPtr<IDispatch> m = ComNewMailer();
    EXPECT_EQ(LiveObjectCount(), before + 1);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  }
  EXPECT_EQ(LiveObjectCount(), before);
}

// Free-threaded: objects made, driven and released on several threads at
// once share only the factory and the live-object count.
TEST(TolvaneCOMMailer, ObjectsOnSeveralThreadsAtOnce) {
  InstallTolvaneCOMFactories();
  const int32_t before = LiveObjectCount();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 100; ++i) {
        RefPtr<IDispatch> m = ComNewMailer();
        const std::string subject = "thread " + std::to_string(t) + " item " + std::to_string(i);
        ComCall(m.get(), "Subject", kInvokePut, {Variant::Utf8(subject)});
        ComCall(m.get(), "AddRecipient", kInvokeMethod, {Variant::Utf8("a@example.com"), Variant::Utf8("A")});
        RefPtr<IDispatch> shared = m;  // a second reference on the same object
        if (ComCall(shared.get(), "Subject", kInvokeGet) != subject ||
            ComCall(m.get(), "Recipients", kInvokeGet) != "<a@example.com>;")
          ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(LiveObjectCount(), before);
}

}  // namespace
