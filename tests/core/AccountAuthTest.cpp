// Logins on a real installation: the ten methods against digests computed
// by Python, the search plan (mailbox names, full addresses, the "|" login,
// IP bindings, alias domains), failed-login counting and lockout in
// login.dat (decoded by Python's struct module) with every name form, the
// delays on the injected clock, the account cache, storage mode 2 on the
// fake back end, the activity test and the service-access decision.
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "ClockTestSupport.h"
#include "DomainTestSupport.h"
#include "core/AccountAuth.h"
#include "core/AccountPasswords.h"
#include "core/AccountSideFiles.h"
#include "core/AccountUnit.h"
#include "core/AuthSchemeUnit.h"
#include "foundation/MD5.h"
#include "foundation/StringUnit.h"
#include "platform/Clock.h"
#include "support/AccountTestSupport.h"

namespace {

using namespace domaintest;
using accounttest::User;
using clocktest::kSecond;
using clocktest::WallOf;
using U = TUserSettings::User;

constexpr platform::BoolField kRecordLogins{3632};
constexpr platform::BoolField kPercentAsAt{3638};
constexpr platform::BoolField kTracking{20433};
constexpr platform::Int32Field kLimit{20436};
constexpr platform::Int32Field kWindow{20440};
constexpr platform::BoolField kIPLogins{22203};
constexpr platform::BoolField kAdminLogins{29585};
constexpr platform::ShortStringField kAdminLoginPassword{29586, 63};
constexpr platform::BoolField kCheckDomainEnabled{29650};
constexpr platform::BoolField kHardLockout{30049};
constexpr platform::BoolField kIgnoreBindings{30058};
constexpr platform::BoolField kWISIDOff{30364};

class AuthTest : public DomainStoreTest {
protected:
  void SetUp() override {
    DomainStoreTest::SetUp();
    platform::SetClock(&clock);
    clock.SetWall(WallOf(46000.5));
    ClearAccountStateForTest();
    ResetPasswordCipherForTest();
    Install({"a.test", "b.test"});
  }
  void TearDown() override {
    platform::SetClock(nullptr);
    ClearAccountStateForTest();
    for (const char* v : {"TOLVANE_FAKEDB_AUTH", "TOLVANE_FAKEDB_RESULT_DBAuthenticateUser"}) unsetenv(v);
    DomainStoreTest::TearDown();
  }
  void SetSettings(const std::function<void(platform::RecordSpan)>& change) {
    TServerSettingsImage copy = ServerSettings().Snapshot();
    change(platform::RecordSpan(copy));
    ServerSettings().Replace(copy.data(), kServerSettingsSize);
  }
  // Failed-login tracking with the hard lockout as given.
  void Tracking(int32_t limit, int32_t windowMinutes, bool hard) {
    SetSettings([&](platform::RecordSpan r) {
      kTracking.Set(r, true);
      kLimit.Set(r, limit);
      kWindow.Set(r, windowMinutes);
      kHardLockout.Set(r, hard);
    });
  }
  int32_t Add(const std::string& domain, TUserSettings a) {
    int32_t index = -1;
    EXPECT_TRUE(SaveAccount(domain, a.bytes, index));
    return index;
  }
  // The domain of a login, or "-" when it fails.
  std::string Login(const std::string& login, const std::string& secret, uint8_t method = kAuthPlain,
                    const std::string& challenge = "", const std::string& peer = "", bool fullAddress = false,
                    bool noDelay = true, bool count = true) {
    TUserSettings account;
    std::string domain;
    if (!AuthenticateAccount(method, login, secret, challenge, account, domain, peer, noDelay, fullAddress, count))
      return "-";
    last = account;
    return domain;
  }
  // login.dat of an account's mailbox folder unpacked by Python: "size count
  // zero time zero", or "none".
  std::string FailedRecord(const std::string& domain, const std::string& mailbox) {
    const std::string file = dir.Lx("mail/" + domain + "/" + mailbox + "/login.dat");
    if (!fs::exists(file)) return "none";
    std::string out;
    EXPECT_EQ(testsupport::RunProgram({"/usr/bin/python3", "-c",
                                       "import struct, sys\n"
                                       "d = open(sys.argv[1], 'rb').read()\n"
                                       "print(len(d), *struct.unpack('<i4sd8s', d))\n",
                                       file},
                                      out),
              0)
        << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  int32_t Count(const std::string& domain, const std::string& mailbox) {
    TFailedLoginRecord rec;
    EXPECT_TRUE(ReadFailedLogins(dir.Sys("mail/" + domain + "/" + mailbox + "/"), rec));
    return TFailedLoginRecord::kCount.Get(rec.bytes);
  }

  platform::FakeClock clock;
  TUserSettings last;
};

// ---- Methods

// Python's digests of the method table for one login.
struct Expected {
  std::string md5, cram, sha1, syncml;
};
Expected PythonDigests(const std::string& login, const std::string& challenge, const std::string& password) {
  std::string out;
  EXPECT_EQ(testsupport::RunProgram(
                {"/usr/bin/python3", "-c",
                 "import hashlib, hmac, base64, sys\n"
                 "l, c, p = (a.encode() for a in sys.argv[1:4])\n"
                 "print(hashlib.md5(c + p).hexdigest())\n"
                 "print(hmac.new(p, c, 'md5').hexdigest())\n"
                 "print(hashlib.sha1(c + p).hexdigest())\n"
                 "inner = base64.b64encode(hashlib.md5(l + b':' + p).digest())\n"
                 "print(base64.b64encode(hashlib.md5(inner + b':' + c).digest()).decode())\n",
                 login, challenge, password},
                out),
            0)
      << out;
  TStringArray lines;
  SplitToArray(out, '\n', lines, true);
  EXPECT_EQ(lines.size(), 4u);
  lines.resize(4);
  return {lines[0], lines[1], lines[2], lines[3]};
}

TEST_F(AuthTest, EveryMethodAcceptsTheRightResponseAndRefusesOthers) {
  const std::string password = "This is a test.";  // also the RFC 2289 pass phrase
  Add("a.test", User("john", password, "john"));
  const std::string challenge = "<1896.697170952@a.test>";
  const Expected e = PythonDigests("john", challenge, password);
  const std::string nonce = "OA6MG9tEQGm2hh";
  const std::string digestChallenge = "realm=\"a.test\",nonce=\"" + nonce + "\",qop=\"auth\",algorithm=md5-sess";
  auto digestResponse = [&](const std::string& method, const std::string& algorithm, const std::string& pw) {
    std::string text = "username=\"john\",realm=\"a.test\",nonce=\"" + nonce +
                       "\",cnonce=\"OA6MHXh6VqTrRk\",nc=00000001,qop=auth,digest-uri=\"imap/a.test\"";
    return text + ",response=" + ComputeDigestFromTexts(text, digestChallenge, pw, method, algorithm);
  };
  const std::string ntChallenge = "\x01\x23\x45\x67\x89\xab\xcd\xef";
  const std::string ntlm = NTLMChallengeResponse(NTLMLMHash(password), ntChallenge) +
                           NTLMChallengeResponse(NTLMNTHash(password), ntChallenge);

  struct Case {
    uint8_t method;
    std::string challenge, right, wrong;
  } cases[] = {
      {kAuthPlain, "", password, "this is a test."},
      {kAuthMD5, challenge, e.md5, UpperCase(e.md5)},  // digests compare in exact case
      {kAuthCramMD5, challenge, e.cram, e.md5},
      {kAuthNTLM, ntChallenge, ntlm, ntlm.substr(0, 47)},
      {kAuthDigestMD5, digestChallenge, digestResponse("AUTHENTICATE", "md5-sess", password),
       digestResponse("AUTHENTICATE", "md5-sess", "x")},
      {kAuthSHA1, challenge, e.sha1, e.sha1.substr(1)},
      // RFC 2289 appendix C: "This is a test.", seed TeSt, count 0.
      {kAuthOTP, "TeSt 0", "9E876134D90499DD", "9E876134D90499DE"},
      {kAuthOTP, "TeSt 0", "INCH SEA ANNE LONG AHEM TOUR", "INCH SEA ANNE LONG AHEM TOOK"},
      {kAuthSIPDigest, digestChallenge, digestResponse("REGISTER", "md5", password),
       digestResponse("AUTHENTICATE", "md5-sess", password)},
      {kAuthSyncMLMD5, challenge, e.syncml, e.md5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.method));
    EXPECT_EQ(Login("john", c.right, c.method, c.challenge), "a.test");
    EXPECT_EQ(U::kPassword.Get(last.bytes), password) << "handed out in plain text";
    EXPECT_EQ(Login("john", c.wrong, c.method, c.challenge), "-");
    EXPECT_EQ(Login("john", "", c.method, c.challenge), "-");
  }
  // Malformed responses fail cleanly.
  for (const std::string& bad : {std::string("zz"), std::string(1000, 'a'), std::string("\0\0", 2)}) {
    for (uint8_t method = 0; method <= 12; ++method) EXPECT_EQ(Login("john", bad, method, challenge), "-");
    EXPECT_EQ(Login("john", bad, kAuthDigestMD5, "nonce="), "-");
    EXPECT_EQ(Login("john", bad, kAuthOTP, "seed -5"), "-");
  }
  EXPECT_EQ(Login("john", "username=\"john\",response=" + std::string(32, '0'), kAuthDigestMD5, digestChallenge),
            "-")
      << "no nonce in the response";
}

TEST_F(AuthTest, MethodNamesAndAuthenticationModes) {
  const struct {
    const char* name;
    int method;
  } names[] = {{"plain", 0},       {"MD5", 1},         {"cram-md5", 2},      {"DIGEST-MD5", 4}, {"Sha1", 5},
               {"SYNCML-MD5", 8},  {"wi-sid", 9},      {"NTLM", 0},          {"", 0},           {"CRAM-MD55", 0}};
  for (const auto& n : names) EXPECT_EQ(AuthMethodFromName(n.name), n.method) << n.name;

  TUserSettings any = User("any", "stored", "any");
  U::kAuthMode.Set(any.bytes, kAuthModeNone);
  Add("a.test", any);
  EXPECT_EQ(Login("any", "whatever"), "a.test") << "mode 3 checks nothing";
  EXPECT_EQ(Login("any", "", kAuthCramMD5, "c"), "a.test");

  // The machine's logon decides a plain login; other methods use the
  // stored password.
  TUserSettings nt = User("nt", "stored", "nt");
  U::kAuthMode.Set(nt.bytes, kAuthModeWindows);
  U::kExternalAuth.Set(nt.bytes, "WORKGROUP;no-such-user-here");
  Add("a.test", nt);
  EXPECT_EQ(Login("nt", "stored"), "-");
  EXPECT_EQ(Login("nt", MD5OfString("c" + std::string("stored"), true), kAuthMD5, "c"), "a.test");
  EXPECT_FALSE(CheckExternalLogon(nt.bytes, "", "a.test")) << "an empty password never goes out";

  // WI-SID: without the user's SID nothing passes, not even the digest of
  // the challenge alone.
  TUserSettings wi = User("wi", "pw", "wi");
  Add("a.test", wi);
  SetSettings([](platform::RecordSpan r) { kWISIDOff.Set(r, false); });
  EXPECT_EQ(Login("wi", SHA1OfString("challenge", true), kAuthWISID, "challenge"), "-");
  SetSettings([](platform::RecordSpan r) { kWISIDOff.Set(r, true); });
  EXPECT_FALSE(CheckWISID(wi.bytes, "challenge", SHA1OfString("challenge", true)));
}

// ---- The search plan

TEST_F(AuthTest, MailboxNameLoginsTakeTheFirstDomainInListOrder) {
  Add("a.test", User("j1", "pa", "John"));
  Add("b.test", User("j2", "pb", "john"));
  EXPECT_EQ(Login("JOHN ", "pa"), "a.test") << "lower-cased and trimmed";
  EXPECT_EQ(Login("john", "pb"), "b.test") << "the next domain's john when the first one's password fails";
  EXPECT_EQ(Login("john@a.test", "pa"), "-") << "without full-address logins the whole text is the mailbox name";
  Add("a.test", User("odd", "po", "odd@b.test"));
  EXPECT_EQ(Login("odd@b.test", "po"), "a.test") << "the first pass looks in b.test, the second in every domain";
}

TEST_F(AuthTest, FullAddressLogins) {
  Add("a.test", User("john;js", "pa", "john"));
  Add("b.test", User("john", "pb", "john"));
  EXPECT_EQ(Login("js@a.test", "pa", kAuthPlain, "", "", true), "a.test") << "any alias";
  EXPECT_EQ(Login("john@b.test", "pa", kAuthPlain, "", "", true), "-") << "only the named domain";
  EXPECT_EQ(Login("john@c.test", "pa", kAuthPlain, "", "", true), "-") << "an unknown domain";
  EXPECT_EQ(Login("john", "pa", kAuthPlain, "", "", true), "-");
  EXPECT_EQ(clock.Slept(), 0) << "two domains: a login without @ fails at once";
  EXPECT_EQ(Login("john", "pa", kAuthPlain, "", "", true, false), "-");
  EXPECT_EQ(clock.Slept(), 0) << "no delay even when asked for";

  SetSettings([](platform::RecordSpan r) { kFullAddressLoginsOnly.Set(r, true); });
  EXPECT_EQ(Login("JS@A.TEST", "pa"), "a.test");
  EXPECT_EQ(Login("john", "pa"), "-");
  Install({"a.test"});
  SetSettings([](platform::RecordSpan r) { kFullAddressLoginsOnly.Set(r, true); });
  EXPECT_EQ(Login("js", "pa"), "a.test") << "one domain: the primary domain is added";

  SetSettings([](platform::RecordSpan r) { kPercentAsAt.Set(r, true); });
  for (const char* form : {"js%a.test", "js&a.test", "js/a.test"}) EXPECT_EQ(Login(form, "pa"), "a.test") << form;
}

TEST_F(AuthTest, AdministrationPasswordLogsInAsTheUser) {
  Add("a.test", User("john", "own", "john"));
  SetSettings([](platform::RecordSpan r) { kAdminLoginPassword.Set(r, "admin-secret"); });
  EXPECT_EQ(Login("|john@a.test", "admin-secret"), "-") << "off by default";
  SetSettings([](platform::RecordSpan r) { kAdminLogins.Set(r, true); });
  EXPECT_EQ(Login("|john@a.test", "admin-secret"), "a.test");
  EXPECT_EQ(U::kPassword.Get(last.bytes), "own") << "the account's own password is handed out";
  EXPECT_EQ(Login("|john@a.test", "own"), "-");
  EXPECT_EQ(Login("|john", "admin-secret"), "-") << "a full address is needed with two domains";
}

TEST_F(AuthTest, DomainIPBindingsRestrictWhereLoginsComeFrom) {
  Add("a.test", User("john", "pa", "john"));
  Add("b.test", User("john", "pb", "john"));
  ASSERT_TRUE(SetDomainIPBinding(1, "10.0.0.2;10.0.0.3", false));
  SetSettings([](platform::RecordSpan r) { kIgnoreBindings.Set(r, true); });
  EXPECT_EQ(Login("john", "pb", kAuthPlain, "", "10.0.0.9"), "b.test") << "bindings are ignored by default";
  SetSettings([](platform::RecordSpan r) { kIgnoreBindings.Set(r, false); });
  EXPECT_EQ(Login("john", "pb", kAuthPlain, "", "10.0.0.9"), "-") << "outside the list";
  EXPECT_EQ(Login("john", "pb", kAuthPlain, "", "10.0.0.3"), "b.test");
  EXPECT_EQ(Login("john", "pb"), "b.test") << "no peer address: no test";

  // With a binding on the primary domain, the peer's domain is searched
  // first.
  ASSERT_TRUE(SetDomainIPBinding(0, "10.0.0.1", false));
  ResetPrimaryDomainBindingFlag();
  Add("a.test", User("mary", "same", "mary"));
  Add("b.test", User("mary", "same", "mary"));
  EXPECT_EQ(Login("mary", "same", kAuthPlain, "", "10.0.0.2"), "b.test");
  EXPECT_EQ(Login("mary", "same", kAuthPlain, "", "10.0.0.1"), "a.test");
}

TEST_F(AuthTest, AliasDomainLoginsAreRetriedInTheTargetDomain) {
  Install({"a.test", "b.test", "alias.test"});
  TDomainSettings alias;
  TDomainSettings::kDomainType.Set(alias.bytes, 2);
  TDomainSettings::kDomainValue.Set(alias.bytes, "a.test");
  PutRecord("alias.test", alias);
  Add("a.test", User("john", "pa", "john"));
  EXPECT_EQ(Login("john@alias.test", "pa", kAuthPlain, "", "", true), "a.test");
  EXPECT_EQ(Login("john@alias.test", "pa", kAuthPlain, "", "", true, true, false), "-") << "only when counting";
}

TEST_F(AuthTest, FailedLoginsWaitOnTheClock) {
  Add("a.test", User("john", "pa", "john"));
  EXPECT_EQ(Login("john", "wrong", kAuthPlain, "", "", false, false), "-");
  EXPECT_EQ(clock.Slept(), 3 * kSecond);
  EXPECT_EQ(Login("nobody", "wrong", kAuthPlain, "", "", false, false), "-");
  EXPECT_EQ(clock.Slept(), 6 * kSecond) << "an unknown name waits as long";
  EXPECT_EQ(Login("john", "wrong", kAuthPlain, "", "", false, true), "-");
  EXPECT_EQ(Login("john", "wrong", kAuthPlain, "", "", false, false, false), "-");
  EXPECT_EQ(Login("john", "pa", kAuthPlain, "", "", false, false), "a.test");
  EXPECT_EQ(clock.Slept(), 6 * kSecond);
}

// ---- Lockout

TEST_F(AuthTest, HardLockoutBlocksEveryNameFormOfTheAccount) {
  Install({"a.test", "b.test", "alias.test"});
  TDomainSettings alias;
  TDomainSettings::kDomainType.Set(alias.bytes, 2);
  TDomainSettings::kDomainValue.Set(alias.bytes, "a.test");
  PutRecord("alias.test", alias);
  Add("a.test", User("john;js", "right", "john"));
  Tracking(3, 10, true);
  SetSettings([](platform::RecordSpan r) {
    kPercentAsAt.Set(r, true);
    kAdminLogins.Set(r, true);
    kAdminLoginPassword.Set(r, "admin");
  });

  // A success puts the account in the cache: later logins meet it there
  // and in users.cfg, and count once.
  EXPECT_EQ(Login("john", "right"), "a.test");
  ASSERT_EQ(CachedLoginCandidates("john", true).size(), 1u);
  EXPECT_EQ(FailedRecord("a.test", "john"), "none");

  // Two failures under different names of the same account, then the
  // third within the window blocks it.
  EXPECT_EQ(Login("JOHN", "x"), "-");
  EXPECT_EQ(Login("js@a.test", "x", kAuthPlain, "", "", true), "-");
  EXPECT_EQ(Count("a.test", "john"), 2);
  const std::string afterTwo = FailedRecord("a.test", "john");
  EXPECT_EQ(afterTwo.substr(0, 7), "24 2 b'") << afterTwo;
  clock.Advance(60 * kSecond);
  EXPECT_EQ(Login("john%a.test", "x", kAuthPlain, "", "", true), "-") << "third failure within the window";
  const std::string blockedAt = FailedRecord("a.test", "john");
  for (const char* form : {"john", "JOHN", "js@a.test", "john%a.test", "js/a.test", "john@alias.test"})
    EXPECT_EQ(Login(form, "right", kAuthPlain, "", "", std::string(form) != "john" && std::string(form) != "JOHN"),
              "-")
        << form;
  EXPECT_EQ(Login("|john@a.test", "admin"), "-") << "the administration login too";
  EXPECT_EQ(FailedRecord("a.test", "john"), blockedAt) << "past the limit the record is not rewritten";

  // Ten minutes after the third failure the right password works and
  // clears the record.
  clock.Advance(10 * 60 * kSecond + kSecond);
  EXPECT_EQ(Login("john", "right"), "a.test");
  EXPECT_EQ(FailedRecord("a.test", "john"), "none");
}

TEST_F(AuthTest, WithoutHardLockoutTheCountGrowsAndSuccessClearsIt) {
  Add("a.test", User("john", "right", "john"));
  Tracking(3, 10, false);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Login("john", "x"), "-");
  EXPECT_EQ(Count("a.test", "john"), 2);
  EXPECT_EQ(clock.Slept(), 0);
  // The failure that reaches the limit blocks the account: it asks for the
  // long delay (the hard lockout is off), whatever noDelay says, and the
  // record keeps the time of that failure.
  EXPECT_EQ(Login("john", "x"), "-");
  EXPECT_EQ(clock.Slept(), 20 * kSecond);
  const std::string reached = FailedRecord("a.test", "john");
  EXPECT_EQ(reached.substr(0, 5), "24 3 ") << reached;
  EXPECT_EQ(Login("john", "x", kAuthPlain, "", "", false, false), "-");
  EXPECT_EQ(clock.Slept(), 20 * kSecond + 3 * kSecond + 20 * kSecond);
  EXPECT_EQ(FailedRecord("a.test", "john"), reached) << "past the limit: not rewritten";
  EXPECT_EQ(Login("john", "right"), "a.test") << "never blocked without the hard lockout";
  EXPECT_EQ(FailedRecord("a.test", "john"), "none");

  // A limit of 0 counts nothing and clears nothing.
  EXPECT_EQ(Login("john", "x"), "-");
  Tracking(0, 10, false);
  const std::string one = FailedRecord("a.test", "john");
  EXPECT_EQ(Login("john", "x"), "-");
  EXPECT_EQ(Login("john", "right"), "a.test");
  EXPECT_EQ(FailedRecord("a.test", "john"), one);
}

TEST_F(AuthTest, EveryAccountTheNameMatchedIsCountedOnce) {
  Add("a.test", User("j1", "pa", "john"));
  Add("b.test", User("j2", "pb", "john"));
  Tracking(5, 10, false);
  EXPECT_EQ(Login("john", "x"), "-");
  EXPECT_EQ(Count("a.test", "j1"), 1);
  EXPECT_EQ(Count("b.test", "j2"), 1);
  EXPECT_EQ(Login("john@b.test", "x"), "-") << "two passes over b.test: still one count";
  EXPECT_EQ(Count("b.test", "j2"), 1);
  EXPECT_EQ(Login("john", "pb"), "b.test") << "a right secret for one of them: no count for the other";
  EXPECT_EQ(Count("a.test", "j1"), 1);
}

TEST_F(AuthTest, ParallelFailuresEachCount) {
  Add("a.test", User("john", "right", "john"));
  Tracking(1000, 10, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        TUserSettings a;
        std::string d;
        AuthenticateAccount(kAuthPlain, "john", "x", "", a, d, "", true, false, true);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Count("a.test", "john"), 80);
}

TEST_F(AuthTest, DamagedLoginRecordsGiveACleanAnswer) {
  Add("a.test", User("john", "right", "john"));
  Tracking(3, 10, true);
  for (const std::string& bytes : {std::string("\x05"), std::string(24, '\xff'), std::string(100, 'z')}) {
    dir.Put("mail/a.test/john/login.dat", bytes);
    Login("john", "x");
    Login("john", "right");
    TFailedLoginRecord rec;
    EXPECT_TRUE(ReadFailedLogins(dir.Sys("mail/a.test/john/"), rec));
  }
  fs::remove_all(dir.Lx("mail/a.test/john"));
  dir.Put("mail/a.test/john", "a file where the folder should be");
  EXPECT_EQ(Login("john", "right"), "a.test") << "a record that cannot be written is not counted";
}

// ---- Cache, back end, after success

TEST_F(AuthTest, CachedAccountsLogInUntilUsersCfgChanges) {
  Add("a.test", User("john", "old", "john"));
  EXPECT_EQ(Login("john", "old"), "a.test");
  std::vector<TCachedAccount> cached = CachedLoginCandidates("john", true);
  ASSERT_EQ(cached.size(), 1u) << "the login stored the account in the cache";
  EXPECT_EQ(CachedLoginCandidates("nobody", true).size(), 0u);
  EXPECT_EQ(CachedLoginCandidates("john", false).size(), 1u) << "found by alias too";
  EXPECT_EQ(Login("john", "old"), "a.test");

  // Another writer changes the password in users.cfg: the entry is stale.
  TUserSettings changed = User("john", "new", "john");
  U::kMailboxPath.Set(changed.bytes, "a.test\\john\\");
  std::string raw(reinterpret_cast<const char*>(changed.bytes.data()), kUserSettingsSize);
  dir.Put("config/a.test/users.cfg", Scrambled(raw));
  fs::last_write_time(dir.Lx("config/a.test/users.cfg"),
                      fs::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(Login("john", "old"), "-");
  EXPECT_EQ(Login("john", "new"), "a.test");
}

TEST_F(AuthTest, StorageModeTwoAsksTheBackEnd) {
  UseFakeBackEnd("a.test");
  SetSettings([](platform::RecordSpan r) {
    kStorageMode.Set(r, 2);
    kCachesOff.Set(r, true);
  });
  setenv("TOLVANE_FAKEDB_RESULT_DBAuthenticateUser", "7", 1);
  setenv("TOLVANE_FAKEDB_AUTH", "john|secret|john|a.test", 1);
  EXPECT_EQ(Login("john", "secret"), "a.test");
  EXPECT_EQ(Login("john", "wrong"), "-");
  const std::vector<std::string> calls = BackEndCalls({"DBAuthenticateUser", "DBAuthenticateDone"});
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "DBAuthenticateUser\tjohn\t0");
  EXPECT_EQ(calls[1].substr(0, 24), "DBAuthenticateDone\t7\t1\t0");
  EXPECT_EQ(calls[3].substr(0, 25), "DBAuthenticateDone\t7\t0\t-1");
}

TEST_F(AuthTest, SuccessStartsTheInactivityClock) {
  TUserSettings idle = User("idle", "pw", "idle");
  U::kInactivityDays.Set(idle.bytes, 30);
  Add("a.test", idle);
  fs::remove(dir.Lx("mail/a.test/idle/active.dat"));
  EXPECT_EQ(Login("idle", "pw"), "a.test");
  EXPECT_TRUE(fs::exists(dir.Lx("mail/a.test/idle/active.dat")));
}

// ---- Activity and service access

TEST_F(AuthTest, AccountsExpireAndGoInactive) {
  TUserSettings a = User("a", "pw", "a");
  EXPECT_TRUE(IsAccountActive(a.bytes));
  U::kExpires.Set(a.bytes, true);
  U::kExpiryDate.Set(a.bytes, 46000.0);
  EXPECT_TRUE(IsAccountActive(a.bytes)) << "works on its expiry day";
  clock.Advance(86400 * kSecond);
  EXPECT_FALSE(IsAccountActive(a.bytes));
  U::kExpiryDate.Set(a.bytes, 0);
  EXPECT_TRUE(IsAccountActive(a.bytes)) << "no date: no expiry";

  U::kMailboxPath.Set(a.bytes, "a.test\\a\\");
  U::kInactivityDays.Set(a.bytes, 2);
  EXPECT_TRUE(IsAccountActive(a.bytes)) << "no active.dat counts as 0 days";
  TouchActivityFile(dir.Sys("mail/a.test/a/active.dat"), true);
  // File times come from the system clock: the fake one starts at the
  // file's time.
  struct stat st {};
  ASSERT_EQ(::stat(dir.Lx("mail/a.test/a/active.dat").c_str(), &st), 0);
  clock.SetWall(int64_t(st.st_mtim.tv_sec) * kSecond + st.st_mtim.tv_nsec / 1000 + kSecond);
  clock.Advance(2 * 86400 * kSecond);
  EXPECT_TRUE(IsAccountActive(a.bytes));
  clock.Advance(86400 * kSecond);
  EXPECT_FALSE(IsAccountActive(a.bytes));
}

TEST_F(AuthTest, ServiceAccessByKind) {
  const struct Case {
    const char* what;
    uint8_t kind;
    std::function<void(TUserSettings&)> change;
    bool allowed;
  } cases[] = {
      {"plain user, kind 0", 0, [](TUserSettings&) {}, true},
      {"kind 0 switched off", 0, [](TUserSettings& a) { U::kDenyKind0.Set(a.bytes, true); }, false},
      {"POP3 off", 1, [](TUserSettings& a) { U::kDenyPopImap.Set(a.bytes, true); }, false},
      {"IMAP off", 2, [](TUserSettings& a) { U::kDenyPopImap.Set(a.bytes, true); }, false},
      {"POP3 on an IMAP-only mailbox", 1, [](TUserSettings& a) { U::kMailboxType.Set(a.bytes, 2); }, false},
      {"IMAP on a POP3 mailbox", 2, [](TUserSettings& a) { U::kMailboxType.Set(a.bytes, 0); }, false},
      {"IMAP on a mailbox of both", 2, [](TUserSettings& a) { U::kMailboxType.Set(a.bytes, 1); }, true},
      {"POP3 on a mailbox of both", 1, [](TUserSettings& a) { U::kMailboxType.Set(a.bytes, 1); }, true},
      {"kind 4 off", 4, [](TUserSettings& a) { U::kDenyKind4.Set(a.bytes, true); }, false},
      {"kind 6 has no switch", 6, [](TUserSettings& a) { U::kDenyKind4.Set(a.bytes, true); }, true},
      {"disabled account", 0, [](TUserSettings& a) { U::kState.Set(a.bytes, 1); }, false},
      {"expired account", 3,
       [](TUserSettings& a) {
         U::kExpires.Set(a.bytes, true);
         U::kExpiryDate.Set(a.bytes, 45000.0);
       },
       false},
      {"a list is not checked", 1,
       [](TUserSettings& a) {
         TUserSettings::kType.Set(a.bytes, kAccountList);
         U::kState.Set(a.bytes, 1);
       },
       true},
  };
  for (const Case& c : cases) {
    TUserSettings a = User("svc", "pw", "svc");
    U::kMailboxPath.Set(a.bytes, "a.test\\svc\\");
    c.change(a);
    EXPECT_EQ(CanAccountUseService(a.bytes, c.kind, "a.test", "127.0.0.1"), c.allowed) << c.what;
  }
  EXPECT_TRUE(fs::is_directory(dir.Lx("mail/a.test/svc"))) << "the mailbox folder is made";

  // The access is recorded: a mailbox login for kinds 1 and 2.
  SetSettings([](platform::RecordSpan r) { kRecordLogins.Set(r, true); });
  TUserSettings a = User("svc", "pw", "svc");
  U::kMailboxPath.Set(a.bytes, "a.test\\svc\\");
  U::kMailboxType.Set(a.bytes, 1);
  ASSERT_TRUE(CanAccountUseService(a.bytes, 2, "a.test", "192.0.2.7"));
  const std::string access = testsupport::ReadWholeFile(dir.Lx("mail/a.test/svc/useraccess.dat"));
  ASSERT_EQ(access.size(), kUserAccessSize);
  EXPECT_EQ(access.substr(96, 10), std::string("\x09") + "192.0.2.7");

  // The domain's state and IP logins.
  TDomainSettings off;
  TDomainSettings::kDisabled.Set(off.bytes, true);
  PutRecord("a.test", off);
  ClearDomainCacheForTest();
  SetSettings([](platform::RecordSpan r) { kCheckDomainEnabled.Set(r, true); });
  EXPECT_FALSE(CanAccountUseService(a.bytes, 0, "a.test", ""));
  SetSettings([](platform::RecordSpan r) {
    kCheckDomainEnabled.Set(r, false);
    kIPLogins.Set(r, true);
  });
  dir.Put("config/iplogin.dat", "svc@a.test=10.1.1.1\r\n");
  EXPECT_FALSE(CanAccountUseService(a.bytes, 0, "a.test", "10.9.9.9"));
}

// ---- Secrets

TEST_F(AuthTest, NoSecretReachesTheLogs) {
  Add("a.test", User("john", "Pw-Visible-1", "john"));
  Tracking(2, 10, true);
  SetSettings([](platform::RecordSpan r) {
    kAdminLogins.Set(r, true);
    kAdminLoginPassword.Set(r, "Admin-Visible-2");
  });
  Login("john", "Pw-Visible-1");
  Login("john", "Wrong-Visible-3");
  Login("|john@a.test", "Admin-Visible-2");
  Login("john", "Wrong-Visible-3", kAuthCramMD5, "challenge");
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name == "settings.cfg" || name == "users.cfg") continue;
    const std::string content = testsupport::ReadWholeFile(entry.path().string());
    for (const char* secret : {"Pw-Visible-1", "Admin-Visible-2", "Wrong-Visible-3"})
      EXPECT_EQ(content.find(secret), std::string::npos) << secret << " in " << entry.path();
  }
}

}  // namespace
