// The automation frame without a network: the shared helpers, the setting
// buffers, the folder listing, the bytes of a remote request, the reading
// and conversion of replies, the token object's members and handles, and
// the settings record taken from a remote server (never saved locally).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/AutomationFrame.h"
#include "api/ApiTestSupport.h"
#include "core/CommonRoutines.h"
#include "foundation/Base64.h"
#include "foundation/SystemUnit.h"
#include "platform/CodePage.h"

namespace {

using platform::ReplyKind;
using platform::Variant;
using platform::VarType;

// ---- Shared helpers -----------------------------------------------------------------

TEST(AutomationFrame, IsAPISuccessAndItsVariant) {
  EXPECT_TRUE(IsAPISuccess(0));
  EXPECT_TRUE(IsAPISuccess(5));
  EXPECT_FALSE(IsAPISuccess(-1));
  EXPECT_EQ(APISuccessVariant(3).type(), VarType::Bool);
  EXPECT_EQ(APISuccessVariant(3).intValue(), -1);
  EXPECT_EQ(APISuccessVariant(-5).intValue(), 0);
}

TEST(AutomationFrame, SplitAccountEmail) {
  struct Case {
    std::string email, defaultDomain, alias, domain;
  };
  const std::vector<Case> cases = {
      {"john@Example.COM", "d.org", "john", "example.com"},
      {"  john  @  a.b  ", "d.org", "john", "a.b"},
      // No "@": the whole text, the default domain unchanged (capitals kept).
      {"john", "Default.ORG", "john", "Default.ORG"},
      // Two "@": only the part between them is the domain.
      {"a@b.com@c.com", "d", "a", "b.com"},
      {"a@", "D.x", "a", "D.x"},
      {"@x.y", "d", "", "x.y"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    std::string alias = "stale", domain = "stale";
    SplitAccountEmail(c.email, c.defaultDomain, alias, domain);
    EXPECT_EQ(alias, c.alias) << c.email;
    EXPECT_EQ(domain, c.domain) << c.email;
  }
  // Inputs are short strings: cut to 255 bytes before the split.
  std::string alias, domain;
  SplitAccountEmail(std::string(300, 'a') + "@x.y", "d", alias, domain);
  EXPECT_EQ(alias, std::string(255, 'a'));
  EXPECT_EQ(domain, "d");
}

TEST(AutomationFrame, SettingBuffersBothWays) {
  // Integers: 4 bytes little-endian; a value that does not convert is 0.
  EXPECT_EQ(VariantToSettingBuffer(Variant::Int(0x01020304), TAPIVariableKind::Integer), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(VariantToSettingBuffer(Variant::String(u"-2"), TAPIVariableKind::Integer), std::string("\xFE\xFF\xFF\xFF", 4));
  EXPECT_EQ(VariantToSettingBuffer(Variant::Bool(true), TAPIVariableKind::Integer), std::string("\xFF\xFF\xFF\xFF", 4));
  EXPECT_EQ(VariantToSettingBuffer(Variant::String(u"abc"), TAPIVariableKind::Integer), std::string(4, '\0'));
  // Strings: UTF-8; one that does not convert (Null) is empty.
  EXPECT_EQ(VariantToSettingBuffer(Variant::String(u"\u00e9x"), TAPIVariableKind::String), "\xC3\xA9x");
  EXPECT_EQ(VariantToSettingBuffer(Variant::Int(42), TAPIVariableKind::String), "42");
  EXPECT_EQ(VariantToSettingBuffer(Variant::Null(), TAPIVariableKind::String), "");
  // Dates: 8-byte day count; one that does not convert is now.
  const std::string day = VariantToSettingBuffer(Variant::Date(45000.5), TAPIVariableKind::Date);
  ASSERT_EQ(day.size(), 8u);
  EXPECT_EQ(SettingBufferToVariant(day, TAPIVariableKind::Date).doubleValue(), 45000.5);
  const double before = platform::NowLocal();
  const Variant now = SettingBufferToVariant(VariantToSettingBuffer(Variant::String(u"no date"), TAPIVariableKind::Date),
                                             TAPIVariableKind::Date);
  EXPECT_GE(now.doubleValue(), before - 1.0 / 86400);
  EXPECT_LE(now.doubleValue(), platform::NowLocal() + 1.0 / 86400);

  // Back: a 1-byte Boolean is zero-extended, bytes past 4 are ignored.
  EXPECT_EQ(SettingBufferToVariant(std::string("\x01", 1), TAPIVariableKind::Integer).intValue(), 1);
  EXPECT_EQ(SettingBufferToVariant(std::string("\xFF", 1), TAPIVariableKind::Integer).intValue(), 255);
  EXPECT_EQ(SettingBufferToVariant("", TAPIVariableKind::Integer).intValue(), 0);
  EXPECT_EQ(SettingBufferToVariant(std::string("\x01\x00\x00\x00\x07", 5), TAPIVariableKind::Integer).intValue(), 1);
  const Variant text = SettingBufferToVariant("\xC3\xA9x", TAPIVariableKind::String);
  EXPECT_EQ(text.type(), VarType::String);
  EXPECT_EQ(text.stringValue(), u"\u00e9x");
  EXPECT_EQ(SettingBufferToVariant("", TAPIVariableKind::Date).type(), VarType::Date);
}

TEST(AutomationFrame, PropertyTextOfValues) {
  // A date: whole seconds since 1970 without zone conversion.
  EXPECT_EQ(VariantToPropertyText(Variant::Date(25569.5)), u"43200");
  // A string: its 8-bit text read as UTF-8.
  EXPECT_EQ(VariantToPropertyText(Variant::String(platform::AnsiToWide("\xC3\xA9"))), u"\u00e9");
  EXPECT_EQ(VariantToPropertyText(Variant::String(u"plain")), u"plain");
  EXPECT_EQ(VariantToPropertyText(Variant::Int(-12)), u"-12");
  EXPECT_EQ(VariantToPropertyText(Variant::Bool(true)), u"-1");
  EXPECT_EQ(VariantToPropertyText(Variant()), u"0");
}

TEST(AutomationFrame, CreateAutomationObjectFailsForAnUnknownClass) {
  testsupport::TempDir registry("tolvane-framereg");
  setenv("TOLVANE_REGISTRY", registry.path().c_str(), 1);
  try {
    CreateAutomationObject("TolvaneServer.NoSuchObject");
    ADD_FAILURE() << "no error";
  } catch (const platform::AutomationError& e) {
    EXPECT_EQ(e.code(), platform::REGDB_E_CLASSNOTREG);
    EXPECT_NE(std::string(e.what()), "");
  }
  unsetenv("TOLVANE_REGISTRY");
}

// ---- Settings read with retry ------------------------------------------------------------

using AutomationFrameSettings = apitest::ApiTest;

TEST_F(AutomationFrameSettings, GetSettingWithRetry) {
  std::string bytes = "stale";
  // Before Init: the getter's result, nothing read.
  EXPECT_EQ(GetSettingWithRetry(1, TSettingTable::Config, nullptr, 0, nullptr, bytes), kApiNotInitialised);
  EXPECT_EQ(bytes, "");
  InitInstallation();

  // A value longer than 255 bytes (the record's text form): the second
  // read, with the length the first asked for, gives all of it.
  std::vector<char> whole(200000);
  int32_t len = int32_t(whole.size());
  const int32_t n = GetConfigSetting(4097, whole.data(), &len);
  ASSERT_GT(n, 255);
  EXPECT_EQ(GetSettingWithRetry(4097, TSettingTable::Config, nullptr, 0, nullptr, bytes), n);
  EXPECT_EQ(bytes, std::string(whole.data(), size_t(n)));

  // A short value: read at once, cut to its length.
  ASSERT_EQ(SetConfigSetting(11, "mail.test", 9), 0);
  EXPECT_EQ(GetSettingWithRetry(11, TSettingTable::Config, nullptr, 0, nullptr, bytes), 9);
  EXPECT_EQ(bytes, "mail.test");

  // A getter that answers -3 leaving the length as it was (a 284-byte
  // schedule asked with 255 bytes) ends with -3.
  EXPECT_EQ(GetSettingWithRetry(149, TSettingTable::Config, nullptr, 0, nullptr, bytes), kApiOutOfRange);
  EXPECT_EQ(bytes, "");
  // Unknown identifiers and tables answer -1.
  EXPECT_EQ(GetSettingWithRetry(999999, TSettingTable::Config, nullptr, 0, nullptr, bytes), kApiFailed);
  EXPECT_EQ(GetSettingWithRetry(1, TSettingTable(9), nullptr, 0, nullptr, bytes), kApiFailed);
  // A record table with a record too short: the getter's -3 without a
  // length to ask for.
  std::string record(10, '\0');
  EXPECT_EQ(GetSettingWithRetry(1, TSettingTable::Domain, record.data(), 10, nullptr, bytes), kApiOutOfRange);
  EXPECT_EQ(GetSettingWithRetry(1, TSettingTable::RemoteAccount, record.data(), 10, nullptr, bytes), kApiOutOfRange);
}

// ---- Folder listing ---------------------------------------------------------------------

TEST(AutomationFrame, ListFolderFiles) {
  testsupport::TempDir dir("tolvane-framelist");
  dir.Put("b.txt", "x");
  dir.Put("a/inner.txt", "x");
  dir.Put("a/deep/z.dat", "x");
  dir.Put("c/empty.txt", "");
  std::filesystem::create_directory(dir.Lx("e"));
  // A link to a folder is never walked.
  std::filesystem::create_directory_symlink(dir.Lx("a"), dir.Lx("link"));
  const std::string root = dir.Sys("");  // ends in "\"

  std::vector<std::string> list;
  // Folders only (16), recursive: each folder then its own folders.
  ASSERT_TRUE(ListFolderFiles(list, dir.Sys(""), true, 16));
  EXPECT_EQ(list, (std::vector<std::string>{root + "a\\", root + "a\\deep\\", root + "c\\", root + "e\\"}));

  // Files (47), recursive: every entry ends in "\"; folders are walked, not
  // listed. The folder text keeps its "/" separators.
  list.clear();
  const std::string lx = dir.path() + "\\";
  ASSERT_TRUE(ListFolderFiles(list, dir.path(), true, 47));
  EXPECT_EQ(list, (std::vector<std::string>{lx + "a\\deep\\z.dat\\", lx + "a\\inner.txt\\", lx + "b.txt\\",
                                            lx + "c\\empty.txt\\", lx + "link\\"}));

  // Not recursive; the list is appended to.
  ASSERT_TRUE(ListFolderFiles(list, dir.path() + "/", false, 16));
  EXPECT_EQ(list.size(), 8u);
  EXPECT_EQ(list.back(), dir.path() + "/e\\");

  // A mask sharing no bit lists nothing; an empty folder text is false; a
  // missing folder lists nothing but is true.
  list.clear();
  EXPECT_TRUE(ListFolderFiles(list, dir.path(), true, 8));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(ListFolderFiles(list, "", true, 47));
  EXPECT_TRUE(ListFolderFiles(list, dir.Lx("missing"), true, 47));
  EXPECT_TRUE(list.empty());
}

// ---- The request --------------------------------------------------------------------------

TEST(AutomationFrame, RemoteURLForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"host", "http://host/rpc/"},
      {"host:8080", "http://host:8080/rpc/"},
      {"http://host:8080", "http://host:8080/rpc/"},
      {"https://host", "https://host/rpc/"},
      // A "/" right after the host keeps the path "/".
      {"http://host:8080/", "http://host:8080/"},
      {"host/", "http://host/"},
      {"http://host/x/api", "http://host/x/api"},
      {"http://u:p@host", "http://u:p@host/rpc/"},
      {"", "http:///rpc/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(BuildRemoteURL(in), out) << in;
}

// The session cookie is not a line of these: the HTTP client sends it, and
// only to the origin that set it (the remote tests show it on the wire).
TEST(AutomationFrame, RemoteHeadersInOrder) {
  EXPECT_EQ(BuildRemoteHeaders(12), "Connection: keep-alive\r\nContent-Length: 12\r\nContent-Type: text/xml\r\n");
  EXPECT_EQ(BuildRemoteHeaders(0), "Connection: keep-alive\r\nContent-Length: 0\r\nContent-Type: text/xml\r\n");
}

TEST(AutomationFrame, RemoteRequestBytes) {
  struct Case {
    int32_t handle;
    const char* method;
    std::vector<Variant> args;
    std::string body;
  };
  const std::vector<Case> cases = {
      {17, "Init", {Variant::String(u"C:\\Server\\")},
       "<methodCall><methodName>17-&gt;Init</methodName><params><param><value>C:\\Server\\</value></param></params>"
       "</methodCall>"},
      // No arguments: the empty form of params.
      {0, "LastErr", {}, "<methodCall><methodName>0-&gt;LastErr</methodName><params/></methodCall>"},
      // An empty text: the empty form of value.
      {3, "X", {Variant::String(u"")},
       "<methodCall><methodName>3-&gt;X</methodName><params><param><value/></param></params></methodCall>"},
      // Text mode 0: five entities, 8-bit text as UTF-8.
      {3, "X", {Variant::String(u"<a&'b\">\u00e9")},
       "<methodCall><methodName>3-&gt;X</methodName><params><param><value>&lt;a&amp;&apos;b&quot;&gt;\xC3\xA9</value>"
       "</param></params></methodCall>"},
      // Integers, Booleans, dates, Empty; arguments in order.
      {-1, "M", {Variant::Int(-7), Variant::Bool(true), Variant::Bool(false), Variant::Date(45000.5), Variant()},
       "<methodCall><methodName>-1-&gt;M</methodName><params><param><value>-7</value></param><param><value>True</value>"
       "</param><param><value>False</value></param><param><value>3/15/2023 12:00:00 PM</value></param><param>"
       "<value/></param></params></methodCall>"},
  };
  TXMLObject builder;
  for (const Case& c : cases) EXPECT_EQ(BuildRemoteRequest(builder, c.handle, c.method, c.args), c.body) << c.method;
  // A character the system code page lacks travels as "?".
  const Variant other = Variant::String(u"\u4e2d");
  EXPECT_NE(BuildRemoteRequest(builder, 1, "X", std::span<const Variant>(&other, 1)).find("<value>?</value>"),
            std::string::npos);
}

TEST(AutomationFrame, RemoteReplyText) {
  const std::pair<std::string, std::string> cases[] = {
      {"<methodResponse><params><param><value>1</value></param></params></methodResponse>", "1"},
      {"<?xml version=\"1.0\"?>\r\n<methodResponse>\r\n<params><param><value>abc</value></param></params>"
       "</methodResponse>",
       "abc"},
      // Entities decoded, UTF-8 read as 8-bit text.
      {"<methodResponse><params><param><value>a&lt;&amp;&apos;\xC3\xA9</value></param></params></methodResponse>",
       "a<&'\xE9"},
      // A typed value: only the plain text of value counts.
      {"<methodResponse><params><param><value><string>abc</string></value></param></params></methodResponse>", ""},
      {"<methodResponse><params><param><value><i4>5</i4></value></param></params></methodResponse>", ""},
      {"<methodResponse><params><param><value/></param></params></methodResponse>", ""},
      // The chain broken anywhere, or named in another case.
      {"<methodResponse><params><param></param></params></methodResponse>", ""},
      {"<methodResponse><fault><value>boom</value></fault></methodResponse>", ""},
      {"<MethodResponse><params><param><value>1</value></param></params></MethodResponse>", ""},
      {"not xml at all", ""},
      {"", ""},
      // The first of each element counts.
      {"<methodResponse><params><param><value>a</value><value>b</value></param><param><value>c</value></param>"
       "</params></methodResponse>",
       "a"},
  };
  TXMLObject builder;
  for (const auto& [reply, text] : cases) EXPECT_EQ(ParseRemoteResponse(builder, reply), text) << reply;
}

TEST(AutomationFrame, RemoteReplyConversions) {
  struct Case {
    std::string reply;
    ReplyKind kind;
    bool fails;
    VarType type;
    int32_t value;
  };
  const std::vector<Case> cases = {
      {"1", ReplyKind::BoolInt, false, VarType::Bool, -1},
      {"1", ReplyKind::BoolBool, false, VarType::Bool, -1},
      {"True", ReplyKind::BoolInt, false, VarType::Bool, -1},
      {"true", ReplyKind::BoolBool, false, VarType::Bool, -1},
      // The integer kind looks at the low 8 bits only.
      {"256", ReplyKind::BoolInt, false, VarType::Bool, 0},
      {"256", ReplyKind::BoolBool, false, VarType::Bool, -1},
      {"0", ReplyKind::BoolBool, false, VarType::Bool, 0},
      {"False", ReplyKind::BoolInt, false, VarType::Bool, 0},
      {"-1", ReplyKind::BoolInt, false, VarType::Bool, -1},
      {"", ReplyKind::BoolInt, true, VarType::Empty, 0},
      {"", ReplyKind::BoolBool, true, VarType::Empty, 0},
      {"abc", ReplyKind::BoolInt, true, VarType::Empty, 0},
      {"abc", ReplyKind::BoolBool, true, VarType::Empty, 0},
      {"-7", ReplyKind::Integer, false, VarType::Int32, -7},
      {" 12 ", ReplyKind::Integer, false, VarType::Int32, 12},
      {"TRUE", ReplyKind::Integer, false, VarType::Int32, 1},
      {"", ReplyKind::Integer, true, VarType::Empty, 0},
      {"12abc", ReplyKind::Integer, true, VarType::Empty, 0},
      {"99999999999", ReplyKind::Integer, true, VarType::Empty, 0},
      {"abc", ReplyKind::None, false, VarType::Empty, 0},
      {"", ReplyKind::None, false, VarType::Empty, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply + " kind " + std::to_string(int(c.kind)));
    if (c.fails) {
      try {
        ConvertRemoteReply(c.reply, c.kind);
        ADD_FAILURE() << "no error";
      } catch (const platform::AutomationError& e) {
        EXPECT_EQ(e.code(), platform::E_UNEXPECTED);
      }
      continue;
    }
    const Variant v = ConvertRemoteReply(c.reply, c.kind);
    EXPECT_EQ(v.type(), c.type);
    EXPECT_EQ(v.intValue(), c.value);
  }
  // Text: widened with the system code page.
  const Variant text = ConvertRemoteReply("\xE9", ReplyKind::Text);
  EXPECT_EQ(text.type(), VarType::String);
  EXPECT_EQ(text.stringValue(), u"\u00e9");
  EXPECT_EQ(ConvertRemoteReply("", ReplyKind::Text).stringValue(), u"");
}

// ---- The token object -----------------------------------------------------------------------

TEST(AutomationFrame, TokenObjectMembersAndMetadata) {
  const auto& m = kITokenObjectInfo.members;
  ASSERT_EQ(m.size(), 4u);
  const std::tuple<int, int, platform::MemberKind, const char*> rows[] = {
      {7, 201, platform::MemberKind::Get, "URL"},
      {8, 201, platform::MemberKind::Put, "URL"},
      {9, 202, platform::MemberKind::Get, "TokenHandle"},
      {10, 203, platform::MemberKind::Get, "Counter"},
  };
  for (size_t i = 0; i < m.size(); ++i) {
    EXPECT_EQ(m[i].slot, std::get<0>(rows[i]));
    EXPECT_EQ(m[i].dispid, std::get<1>(rows[i]));
    EXPECT_EQ(m[i].kind, std::get<2>(rows[i]));
    EXPECT_STREQ(m[i].name, std::get<3>(rows[i]));
    EXPECT_EQ(m[i].remoteName, nullptr);
  }
  EXPECT_STREQ(kTokenObjectClassInfo.progId, "TolvaneServer.TokenObject");
  EXPECT_STREQ(kTokenObjectClassInfo.description, "Token Object");
  EXPECT_EQ(kTokenObjectClassInfo.libid, kTolvaneServerLibId);

  auto token = platform::RefPtr<platform::AutoObject>::Adopt(CreateTokenObject());
  platform::IDispatch* object = token.get();
  Variant v;
  ASSERT_EQ(platform::GetProperty(object, "url", v), platform::S_OK);
  EXPECT_EQ(v.stringValue(), u"");
  // Stored as 8-bit text: what the code page lacks becomes "?".
  ASSERT_EQ(platform::PutProperty(object, "URL", Variant::String(u"http://h\u00e9\u4e2d/")), platform::S_OK);
  ASSERT_EQ(platform::GetProperty(object, "URL", v), platform::S_OK);
  EXPECT_EQ(v.stringValue(), u"http://h\u00e9?/");
  ASSERT_EQ(platform::GetProperty(object, "Counter", v), platform::S_OK);
  EXPECT_EQ(v.intValue(), 0);
  ASSERT_EQ(platform::GetProperty(object, "TokenHandle", v), platform::S_OK);
  const int32_t handle = v.intValue();
  EXPECT_GT(handle, 0);
  // Read-only members take no put; a number converts to the URL text.
  EXPECT_LT(platform::PutProperty(object, "TokenHandle", Variant::Int(5)), 0);
  EXPECT_LT(platform::PutProperty(object, "Counter", Variant::Int(5)), 0);
  ASSERT_EQ(platform::PutProperty(object, "URL", Variant::Int(5)), platform::S_OK);
  EXPECT_EQ(static_cast<TTokenObject*>(token.get())->URL(), "5");

  // The handle finds the token while it lives, and nothing afterwards.
  EXPECT_EQ(TTokenObject::FromHandle(handle).get(), token.get());
  EXPECT_FALSE(TTokenObject::FromHandle(0));
  EXPECT_FALSE(TTokenObject::FromHandle(-1));
  EXPECT_FALSE(TTokenObject::FromHandle(handle + 1000));
  token.Reset();
  EXPECT_FALSE(TTokenObject::FromHandle(handle));
}

// An administration object for the frame's own tests: one member of each
// reply kind, bound like every other.
constexpr platform::MemberInfo kProbeMembers[] = {
    {.slot = 7, .dispid = 201, .kind = platform::MemberKind::Get, .name = "LastErr", .result = VarType::Int32,
     .remoteName = "LastErr", .reply = ReplyKind::Integer},
};
const platform::InterfaceInfo kProbeInfo{"IProbeObject", platform::MakeGuid("{0D5C2D0E-4A57-4C2B-9E36-3B1F7C8A9D10}"),
                                         nullptr, kProbeMembers};

class TProbeObject final : public TAdminObject {
public:
  TProbeObject() : TAdminObject(kProbeInfo, "TolvaneServer.ProbeObject") {}

protected:
  void InvokeMember(const platform::MemberInfo&, std::span<Variant>, Variant& result) override {
    result = Variant::Int(LastErr());
  }
};

TEST(AutomationFrame, LastErrOfAnUnboundObject) {
  auto probe = platform::RefPtr<TProbeObject>::Adopt(new TProbeObject());
  EXPECT_FALSE(probe->IsBound());
  EXPECT_EQ(probe->TokenHandle(), 0);
  EXPECT_EQ(probe->RemoteHandle(), 0);
  EXPECT_EQ(probe->LastErr(), 0);
  // A positive count reads as 0, a failure as itself.
  probe->SetLastResult(5);
  EXPECT_EQ(probe->LastErr(), 0);
  probe->SetLastResult(-7);
  Variant v;
  ASSERT_EQ(platform::GetProperty(probe.get(), "LastErr", v), platform::S_OK);
  EXPECT_EQ(v.intValue(), -7);
  // Unbound, a remote call sends nothing and answers nothing.
  EXPECT_EQ(probe->CallRemote("X", {}), "");
  // A handle that names no token binds nothing.
  EXPECT_FALSE(probe->BindToken(123456));
  EXPECT_FALSE(probe->IsBound());
  EXPECT_EQ(PullRemoteSettingsRecord(*probe), kApiFailed);
}

// ---- The settings record of a bound server --------------------------------------------------

using AutomationFrameForeignRecord = apitest::ApiTest;

// A settings record's text form as a remote server gives it.
std::string RecordText(const std::vector<uint8_t>& record) {
  std::string text;
  DeflateToBase64(record.data(), record.size(), text);
  return text;
}

TEST_F(AutomationFrameForeignRecord, TakenInButNeverSavedLocally) {
  EXPECT_EQ(TakeInRemoteSettingsRecord("x"), kApiNotInitialised);
  InitInstallation();
  ASSERT_EQ(SetConfigSetting(11, "local.host", 10), 0);
  ASSERT_EQ(SaveConfig(), 0);
  const std::string localFile = testsupport::ReadWholeFile(SettingsFile());
  ASSERT_EQ(localFile.size(), kServerSettingsSize);

  // The remote record: the local one with another host name.
  std::vector<uint8_t> remote;
  std::string text;
  {
    // Change the host name through the library on a copy, then restore.
    ASSERT_EQ(SetConfigSetting(11, "remote.host", 11), 0);
    TServerSettingsImage changed = ServerSettings().Snapshot();
    remote.assign(changed.begin(), changed.end());
    ASSERT_EQ(SetConfigSetting(11, "local.host", 10), 0);
    text = RecordText(remote);
  }
  ClearConfigurationChanged();

  // Text that is not a whole record replaces nothing.
  const std::vector<std::string> refused = {
      "", "garbage", Base64EncodeText(std::string(kServerSettingsSize, 'x')),  // plain Base64
      RecordText(std::vector<uint8_t>(remote.begin(), remote.end() - 1)),      // one byte short
      RecordText([&] {
        auto longer = remote;
        longer.push_back(0);
        return longer;
      }()),
  };
  for (const std::string& t : refused) {
    EXPECT_EQ(TakeInRemoteSettingsRecord(t), kApiFailed) << t.substr(0, 20);
    EXPECT_EQ(GetText(11), "local.host");
    EXPECT_FALSE(ServerSettingsForeign());
  }

  ASSERT_EQ(TakeInRemoteSettingsRecord(text), 0);
  EXPECT_EQ(GetText(11), "remote.host");
  EXPECT_TRUE(ServerSettingsForeign());
  // The take-in is no local change: Done writes nothing.
  EXPECT_FALSE(ConfigurationChanged());
  Done();
  EXPECT_EQ(testsupport::ReadWholeFile(SettingsFile()), localFile);
  // A local change to the remote copy is still not saved locally.
  ASSERT_EQ(SetConfigSetting(11, "changed.host", 12), 0);
  EXPECT_EQ(SaveConfig(), kApiFailed);
  EXPECT_EQ(SaveConfigAndNotify(false, true), kApiFailed);
  Done();
  EXPECT_EQ(testsupport::ReadWholeFile(SettingsFile()), localFile);

  // The library's fast path (EnsureInit) keeps the remote record; an Init
  // loads the local files again, which ends the mark.
  EXPECT_TRUE(EnsureInit());
  EXPECT_EQ(GetText(11), "changed.host");
  ASSERT_EQ(Init(InstallArg().c_str()), 0);
  EXPECT_EQ(GetText(11), "local.host");
  EXPECT_FALSE(ServerSettingsForeign());
  ASSERT_EQ(SetConfigSetting(11, "saved.host", 10), 0);
  EXPECT_EQ(SaveConfig(), 0);
  EXPECT_NE(testsupport::ReadWholeFile(SettingsFile()), localFile);
}

}  // namespace
