// Stored passwords and password policy: the stored form compared with
// Python's cryptography package, its recognition and limits, the key text
// from the registry store, the policy rules and the random generator.
#include "core/AccountPasswords.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "foundation/Base64.h"
#include "platform/Blowfish.h"
#include "platform/Random.h"
#include "platform/Record.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"

namespace {

using namespace std::string_literals;
using testsupport::FromHex;
using testsupport::Hex;
using testsupport::RandomBytes;

constexpr platform::BoolField kEncrypt{187};
constexpr platform::BoolField kNotMailbox{159};
constexpr platform::BoolField kEnforce{6998};
constexpr platform::ByteField kMinLength{6999};
constexpr platform::ByteField kMinDigits{7000};
constexpr platform::ByteField kMinSymbols{20445};
constexpr platform::ByteField kMinLetters{29584};

constexpr std::string_view kSymbolSet = "~!@#$%&*-_:?.";

// argv[1] is the key text in hex, then pairs of hex (password, our stored
// form). Prints per pair Python's stored form of the password, then the hex
// of Python's reading of ours after an "x" (so that an empty one is still a
// word).
const char kPythonStoredForm[] = R"(
import base64, hashlib, sys, warnings
warnings.simplefilter("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key = hashlib.sha1(bytes.fromhex(sys.argv[1])).digest()
def cipher():
    return Cipher(algorithms.Blowfish(key), modes.CFB(b"\0" * 8))
a = [bytes.fromhex(x) for x in sys.argv[2:]]
for plain, ours in zip(a[0::2], a[1::2]):
    e = cipher().encryptor()
    d = cipher().decryptor()
    stored = "~#1" + base64.b64encode(e.update(plain) + e.finalize()).decode()
    print(stored, "x" + (d.update(base64.b64decode(ours[3:])) + d.finalize()).hex())
)";

// Each test runs with a registry store of its own (empty unless the test
// fills it), the key text forgotten, and the password settings cleared; the
// settings record and the environment are put back afterwards.
class AccountPasswordsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(registry_.path().empty());
    saved_ = ServerSettings().Snapshot();
    if (const char* old = std::getenv("TOLVANE_REGISTRY")) oldRegistry_ = old;
    setenv("TOLVANE_REGISTRY", registry_.path().c_str(), 1);
    ResetPasswordCipherForTest();
    SetPolicy(false, 0, 0, 0, 0);
    ServerSettings().Set(kEncrypt, false);
  }
  void TearDown() override {
    ResetPasswordCipherForTest();
    SetPasswordRandomSourceForTest({});
    ServerSettings().Replace(saved_.data(), saved_.size());
    if (oldRegistry_)
      setenv("TOLVANE_REGISTRY", oldRegistry_->c_str(), 1);
    else
      unsetenv("TOLVANE_REGISTRY");
  }

  static void SetPolicy(bool notMailbox, uint8_t length, uint8_t digits, uint8_t symbols, uint8_t letters) {
    ServerSettings().Set(kNotMailbox, notMailbox);
    ServerSettings().Set(kMinLength, length);
    ServerSettings().Set(kMinDigits, digits);
    ServerSettings().Set(kMinSymbols, symbols);
    ServerSettings().Set(kMinLetters, letters);
  }
  // The field as the writer of users.cfg leaves it, and as a reader does.
  static std::string Stored(std::string password) {
    CryptStoredPassword(password, true);
    return password;
  }
  static std::string Read(std::string field) {
    CryptStoredPassword(field, false);
    return field;
  }
  // The stored form under a given key text, built from the cipher layer.
  static std::string StoredUnder(const std::string& key, const std::string& password) {
    return "~#1" + Base64EncodeText(platform::BlowfishCfbEncrypt(key, password));
  }
  std::string HivePath() const { return registry_.Lx("HKLM.reg"); }

  testsupport::TempDir registry_{"tolvane-pwreg"};
  TServerSettingsImage saved_;
  std::optional<std::string> oldRegistry_;
};

// ---- The stored form

TEST_F(AccountPasswordsTest, StoredFormMatchesPythonBothWays) {
  ServerSettings().Set(kEncrypt, true);
  const size_t lengths[] = {0, 1, 7, 8, 9, 92, 93, 127};
  std::vector<std::string> passwords, ours;
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kPythonStoredForm, Hex(kDefaultPasswordKey)};
  for (size_t n : lengths) {
    passwords.push_back(RandomBytes(n, unsigned(n) + 7));  // 8-bit bytes included
    ours.push_back(Stored(passwords.back()));
    argv.push_back(Hex(passwords.back()));
    argv.push_back(Hex(ours.back()));
  }
  std::string out;
  ASSERT_EQ(testsupport::RunProgram(argv, out), 0) << out;
  std::istringstream lines(out);
  for (size_t i = 0; i < passwords.size(); ++i) {
    std::string pyStored, pyRead;
    lines >> pyStored >> pyRead;
    ASSERT_TRUE(pyStored.starts_with("~#1") && pyRead.starts_with("x")) << out;
    const std::string& pw = passwords[i];
    SCOPED_TRACE(std::to_string(pw.size()) + " bytes");
    // Ours is Python's stored form cut to the field's 127 bytes.
    EXPECT_EQ(ours[i], pyStored.substr(0, kPasswordFieldCapacity));
    // Python reads ours, and we read Python's, as the password (a password
    // over 93 bytes as its first 93).
    const std::string expected = pw.substr(0, kMaxEncryptedPasswordLength);
    EXPECT_EQ(FromHex(pyRead.substr(1)), expected);
    EXPECT_EQ(Read(pyStored.substr(0, kPasswordFieldCapacity)), expected);
  }
  EXPECT_EQ(Stored(""), "~#1");
  EXPECT_EQ(Read("~#1"), "");
}

// Every password StoredPasswordFits accepts reads back unchanged, with
// encryption on and off; the ones it refuses are those that would not.
TEST_F(AccountPasswordsTest, StorablePasswordsReadBackUnchanged) {
  std::vector<std::string> passwords = {"", "~", "~#", "~#1", "~#1QUJD", "~~#", "#~1", " ~#1", "~\xA3#"};
  for (size_t n = 0; n <= 130; ++n) passwords.push_back(RandomBytes(n, unsigned(n) + 300));
  for (bool encrypt : {false, true}) {
    ServerSettings().Set(kEncrypt, encrypt);
    for (const std::string& pw : passwords) {
      const bool fits = StoredPasswordFits(pw, encrypt);
      const bool expected = !(pw.size() > 2 && pw.starts_with("~#")) &&
                            pw.size() <= (encrypt ? kMaxEncryptedPasswordLength : kPasswordFieldCapacity);
      EXPECT_EQ(fits, expected) << Hex(pw) << " encrypt " << encrypt;
      if (fits) {
        EXPECT_EQ(Read(Stored(pw)), pw) << Hex(pw) << " encrypt " << encrypt;
      }
    }
  }
  // The limits themselves.
  EXPECT_TRUE(StoredPasswordFits(std::string(93, 'a'), true));
  EXPECT_FALSE(StoredPasswordFits(std::string(94, 'a'), true));
  EXPECT_TRUE(StoredPasswordFits(std::string(127, 'a'), false));
  EXPECT_FALSE(StoredPasswordFits(std::string(128, 'a'), false));
  EXPECT_FALSE(StoredPasswordFits("~#x", false));
}

TEST_F(AccountPasswordsTest, RecognitionOfTheStoredForm) {
  struct Case {
    std::string field;
    bool stored;
  } cases[] = {
      {"", false},       {"~", false},        {"~#", false},  // two characters are a plain password
      {"~#1", true},     {"~#x", true},       {"~#\0"s, true},  // the third character is not checked
      {"~#1QUJD", true}, {"#~1QUJD", false},  {" ~#1QUJD", false}, {"~~#1", false}, {"~\xA3#1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsStoredPasswordForm(c.field), c.stored) << Hex(c.field);

  // Only the first two characters are the mark: any third reads the same.
  ServerSettings().Set(kEncrypt, true);
  const std::string stored = Stored("password");
  EXPECT_EQ(Read("~#X" + stored.substr(3)), "password");
  EXPECT_EQ(Read("~#\xFF" + stored.substr(3)), "password");
}

TEST_F(AccountPasswordsTest, EncryptsOnlyWhenSetAndAlwaysDecrypts) {
  ServerSettings().Set(kEncrypt, false);
  EXPECT_EQ(Stored("secret"), "secret");
  const std::string stored = StoredUnder(kDefaultPasswordKey, "secret");
  // Written while encryption was on, read while it is off: still deciphered,
  // and the next save writes it back plain.
  const std::string read = Read(stored);
  EXPECT_EQ(read, "secret");
  EXPECT_EQ(Stored(read), "secret");

  ServerSettings().Set(kEncrypt, true);
  EXPECT_EQ(Stored("secret"), stored);
  EXPECT_EQ(Read(stored), "secret");
  EXPECT_EQ(Read("secret"), "secret");  // a plain field stays as it is
}

TEST_F(AccountPasswordsTest, MalformedStoredFormKeepsItsContent) {
  const std::string cases[] = {
      "~#1QUJ",          // not a whole group of four
      "~#1QU=D",         // a pad inside
      "~#1Q===",         // three pads
      "~#1====",         // pads only
      "~#1QUJD QUJD",    // a blank
      "~#1QUJD\r\n",     // a line break
      "~#1QU*D",         // outside the alphabet
      "~#1QU\xC3\xA9",   // 8-bit bytes
      "~#1QUJD\0QUJ"s,   // a NUL byte
      "~#passw0rd",      // plain text after the mark
      std::string(200, '~'),
  };
  for (bool encrypt : {false, true}) {
    ServerSettings().Set(kEncrypt, encrypt);
    for (const std::string& field : cases) EXPECT_EQ(Read(field), field) << Hex(field);
  }
  // Well-formed Base64 always deciphers (there is no check value): to bytes
  // of its decoded length.
  EXPECT_EQ(Read("~#1QUJD").size(), 3u);
  EXPECT_EQ(Read("~#1QUI=").size(), 2u);
  EXPECT_EQ(Read("~#1QQ==").size(), 1u);
}

TEST_F(AccountPasswordsTest, TakesGlobalLockZero) {
  ServerSettings().Set(kEncrypt, true);
  std::promise<void> held, release;
  std::thread holder([&] {
    TGlobalLockGuard lock(0);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  auto result = std::async(std::launch::async, [] { return Stored("secret"); });
  // While another thread holds lock 0 the call cannot finish.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  holder.join();
  EXPECT_EQ(result.get(), StoredUnder(kDefaultPasswordKey, "secret"));
}

// ---- The key text

TEST_F(AccountPasswordsTest, KeyTextComesFromTheRegistry) {
  ServerSettings().Set(kEncrypt, true);
  const std::string key = "an administrator's key \xE9";
  ASSERT_EQ(platform::RegSetString(kServerRegistryKey, kPasswordKeyValue, key), platform::RegStatus::Ok);
  EXPECT_TRUE(InitPasswordCipher());
  const std::string stored = Stored("secret");
  EXPECT_EQ(stored, StoredUnder(key, "secret"));
  EXPECT_NE(stored, StoredUnder(kDefaultPasswordKey, "secret"));
  EXPECT_EQ(Read(stored), "secret");
}

TEST_F(AccountPasswordsTest, DefaultKeyWhenTheRegistryGivesNone) {
  ServerSettings().Set(kEncrypt, true);
  const std::string expected = StoredUnder(kDefaultPasswordKey, "secret");
  ASSERT_EQ(std::string_view(kDefaultPasswordKey).size(), 59u);

  struct Case {
    const char* what;
    std::function<void()> prepare;
  } cases[] = {
      {"empty store", [] {}},
      {"key without the value",
       [] { ASSERT_EQ(platform::RegCreateKey(kServerRegistryKey), platform::RegStatus::Ok); }},
      {"empty value",
       [] { ASSERT_EQ(platform::RegSetString(kServerRegistryKey, kPasswordKeyValue, ""), platform::RegStatus::Ok); }},
      {"dword value",
       [] { ASSERT_EQ(platform::RegSetDword(kServerRegistryKey, kPasswordKeyValue, 7), platform::RegStatus::Ok); }},
      {"corrupt hive", [this] {
         std::ofstream(HivePath(), std::ios::binary | std::ios::trunc)
             << "[HKEY_LOCAL_MACHINE\\Software\\Brackmoor\\Halvoren RevoZaviro]\r\n\"PasswordKey\"=\"no end\r\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(HivePath());
    c.prepare();
    ResetPasswordCipherForTest();
    EXPECT_EQ(Stored("secret"), expected);
    EXPECT_EQ(Read(expected), "secret");
  }
}

// A store that fails (here a damaged hive) gives the default for that use
// only: once it reads again, the configured key is the one kept.
TEST_F(AccountPasswordsTest, AFailingStoreIsAskedAgain) {
  ServerSettings().Set(kEncrypt, true);
  std::ofstream(HivePath(), std::ios::binary | std::ios::trunc)
      << "[HKEY_LOCAL_MACHINE\\Software\\Brackmoor\\Halvoren RevoZaviro]\r\n\"PasswordKey\"=\"no end\r\n";
  ResetPasswordCipherForTest();
  EXPECT_EQ(Stored("secret"), StoredUnder(kDefaultPasswordKey, "secret"));
  std::filesystem::remove(HivePath());
  ASSERT_EQ(platform::RegSetString(kServerRegistryKey, kPasswordKeyValue, "configured"), platform::RegStatus::Ok);
  EXPECT_EQ(Stored("secret"), StoredUnder("configured", "secret"));
}

TEST_F(AccountPasswordsTest, KeyTextIsReadOnceUntilReset) {
  ServerSettings().Set(kEncrypt, true);
  ASSERT_EQ(platform::RegSetString(kServerRegistryKey, kPasswordKeyValue, "first"), platform::RegStatus::Ok);
  EXPECT_EQ(Stored("secret"), StoredUnder("first", "secret"));
  ASSERT_EQ(platform::RegSetString(kServerRegistryKey, kPasswordKeyValue, "second"), platform::RegStatus::Ok);
  EXPECT_EQ(Stored("secret"), StoredUnder("first", "secret"));  // kept for the process
  ResetPasswordCipherForTest();
  EXPECT_EQ(Stored("secret"), StoredUnder("second", "secret"));
}

TEST_F(AccountPasswordsTest, ChangedKeyMakesStoredPasswordsUnreadable) {
  ServerSettings().Set(kEncrypt, true);
  const std::string password = "a password of some length 12345";
  const std::string stored = Stored(password);  // under the default key

  ASSERT_EQ(platform::RegSetString(kServerRegistryKey, kPasswordKeyValue, "another key"), platform::RegStatus::Ok);
  ResetPasswordCipherForTest();
  const std::string wrong = Read(stored);
  EXPECT_NE(wrong, password);
  EXPECT_EQ(wrong.size(), password.size());
  EXPECT_NE(Stored(password), stored);

  ASSERT_EQ(platform::RegDeleteValue(kServerRegistryKey, kPasswordKeyValue), platform::RegStatus::Ok);
  ResetPasswordCipherForTest();
  EXPECT_EQ(Read(stored), password);  // the old key reads it again
}

// ---- The policy

TEST_F(AccountPasswordsTest, PolicyTable) {
  struct Case {
    bool notMailbox;
    uint8_t length, digits, symbols, letters;
    std::string password, mailbox, aliases;
    bool meets;
  } cases[] = {
      // Mailbox and aliases (159).
      {true, 0, 0, 0, 0, "JOHN", "john@example.com", "", false},   // the part before "@", case ignored
      {true, 0, 0, 0, 0, "john@example.com", "john@example.com", "", true},  // the whole text is not compared
      {true, 0, 0, 0, 0, "John", "john", "", false},
      {true, 0, 0, 0, 0, "johnny", "john", "", true},
      {true, 0, 0, 0, 0, "x", "a@b@c", "", true},
      {true, 0, 0, 0, 0, "a", "a@b@c", "", false},                // cut at the first "@"
      {false, 0, 0, 0, 0, "john", "john", "", true},               // off: anything goes
      {true, 0, 0, 0, 0, "SALES", "john", "info; Sales ;support", false},  // alias items trimmed, case ignored
      {true, 0, 0, 0, 0, "sale", "john", "info;sales", true},
      {true, 0, 0, 0, 0, "xyz;info", "john", "info;sales", false}, // the password is read as a list too
      {true, 0, 0, 0, 0, "[grp]", "john", "[grp]", false},          // equal items, no group lookup
      {false, 0, 0, 0, 0, "sales", "john", "info;sales", true},
      {true, 8, 4, 0, 0, "john1234", "john", "", true},
      // The length and character rules apply only when 0 < length >= digits.
      {false, 4, 6, 0, 0, "a", "", "", true},
      {false, 0, 0, 5, 5, "a", "", "", true},
      {false, 6, 6, 0, 0, "123456", "", "", true},
      {false, 6, 6, 0, 0, "12345a", "", "", false},
      {false, 6, 1, 0, 0, "abcdefgh", "", "", false},  // longer than the minimum, but no digit
      {false, 6, 1, 0, 0, "abcdefg1", "", "", true},
      {false, 6, 0, 0, 0, "abcde", "", "", false},
      {false, 6, 0, 0, 0, "abcdef", "", "", true},
      {false, 4, 0, 0, 0, "\xC3\xA9\xC3\xA9", "", "", true},  // bytes are counted
      // Symbols: everything that is neither a digit nor an ASCII letter.
      {false, 4, 0, 2, 0, "ab\xE9\xFF", "", "", true},
      {false, 4, 0, 2, 0, "ab\xE9" "c", "", "", false},
      {false, 4, 0, 1, 0, "ab c", "", "", true},
      {false, 4, 0, 1, 0, "ab\0c"s, "", "", true},
      // Letters: A-Z after upper-casing.
      {false, 3, 0, 0, 3, "aBc", "", "", true},
      {false, 4, 0, 0, 4, "ab12", "", "", false},
      {false, 2, 0, 0, 2, "\xE9\xC9", "", "", false},
      {false, 8, 2, 2, 2, "ab12!?cd", "", "", true},
      {false, 8, 2, 2, 2, "ab12!?c5", "", "", true},
      {false, 8, 2, 2, 2, "ab123cd5", "", "", false},
  };
  for (const Case& c : cases) {
    SetPolicy(c.notMailbox, c.length, c.digits, c.symbols, c.letters);
    EXPECT_EQ(PasswordMeetsPolicy(c.password, c.mailbox, c.aliases), c.meets)
        << "password " << Hex(c.password) << " mailbox " << c.mailbox << " aliases " << c.aliases << " rules "
        << int(c.length) << "/" << int(c.digits) << "/" << int(c.symbols) << "/" << int(c.letters);
  }
}

TEST_F(AccountPasswordsTest, PolicyReadsOnlyTheFirst255Bytes) {
  SetPolicy(true, 0, 0, 0, 0);
  const std::string mailbox(255, 'm');
  EXPECT_FALSE(PasswordMeetsPolicy(mailbox + "tail", mailbox + "other", ""));
  // An alias past the 255th byte is not seen; one within is.
  EXPECT_TRUE(PasswordMeetsPolicy("secret", "john", std::string(250, 'x') + ";secret"));
  EXPECT_FALSE(PasswordMeetsPolicy("secret", "john", std::string(240, 'x') + ";secret"));
}

TEST_F(AccountPasswordsTest, EnforcementAndEncryptionSwitches) {
  ServerSettings().Set(kEnforce, true);
  ServerSettings().Set(kEncrypt, false);
  EXPECT_TRUE(PasswordPolicyEnforced());
  EXPECT_FALSE(PasswordEncryptionOn());
  ServerSettings().Set(kEnforce, false);
  ServerSettings().Set(kEncrypt, true);
  EXPECT_FALSE(PasswordPolicyEnforced());
  EXPECT_TRUE(PasswordEncryptionOn());
}

// ---- The generator

struct Counts {
  size_t digits = 0, symbols = 0, letters = 0, other = 0;
};
Counts Count(const std::string& s) {
  Counts c;
  for (char ch : s) {
    if (ch >= '0' && ch <= '9')
      ++c.digits;
    else if (ch >= 'a' && ch <= 'z')
      ++c.letters;
    else if (kSymbolSet.find(ch) != std::string_view::npos)
      ++c.symbols;
    else
      ++c.other;
  }
  return c;
}

TEST_F(AccountPasswordsTest, GeneratorTable) {
  struct Case {
    uint8_t length, digits, symbols, letters;
    size_t wantLength, wantDigits, wantSymbols;
    bool meetsPolicy;  // with the same settings
  } cases[] = {
      {0, 0, 0, 0, 8, 0, 0, true},      // 8 lower-case letters
      {0, 3, 3, 0, 8, 3, 3, true},      // length 8; the rules do not apply
      {12, 3, 2, 0, 12, 3, 2, true},
      {8, 2, 2, 2, 8, 2, 2, true},
      {4, 2, 2, 0, 4, 2, 2, true},      // no letter left
      {200, 0, 0, 0, 63, 0, 0, false},  // at most 63 characters, so shorter than the minimum
      {100, 5, 5, 0, 63, 5, 5, false},
      {4, 4, 0, 0, 4, 4, 0, true},
      {4, 9, 0, 0, 4, 4, 0, true},      // at most one digit per character
      {4, 0, 9, 0, 4, 0, 4, false},     // more symbols asked for than fit
      {4, 3, 2, 0, 4, 2, 2, false},     // too many for the length: a symbol takes a digit's place
      {6, 1, 1, 6, 6, 1, 1, false},     // the minimum letters is not considered
      {1, 0, 1, 0, 1, 0, 1, true},
  };
  for (const Case& c : cases) {
    SetPolicy(false, c.length, c.digits, c.symbols, c.letters);
    for (int i = 0; i < 50; ++i) {
      const std::string pw = GenerateRandomPassword();
      const Counts n = Count(pw);
      SCOPED_TRACE(pw + " for " + std::to_string(c.length) + "/" + std::to_string(c.digits) + "/" +
                   std::to_string(c.symbols) + "/" + std::to_string(c.letters));
      ASSERT_EQ(pw.size(), c.wantLength);
      EXPECT_EQ(n.other, 0u);
      EXPECT_EQ(n.digits, c.wantDigits);
      EXPECT_EQ(n.symbols, c.wantSymbols);
      EXPECT_EQ(PasswordMeetsPolicy(pw, "", ""), c.meetsPolicy);
      EXPECT_TRUE(StoredPasswordFits(pw, true));
    }
  }
}

TEST_F(AccountPasswordsTest, GeneratorDrawsFromTheWholeAlphabet) {
  SetPolicy(false, 63, 20, 20, 0);
  std::set<char> seen;
  std::set<std::string> distinct;
  for (int i = 0; i < 300; ++i) {
    const std::string pw = GenerateRandomPassword();
    distinct.insert(pw);
    seen.insert(pw.begin(), pw.end());
  }
  EXPECT_EQ(distinct.size(), 300u);
  EXPECT_EQ(seen.size(), 26u + 10u + kSymbolSet.size());
}

// A random source that answers from a script, then from the kernel's
// generator; it counts its calls.
struct ScriptedSource {
  std::deque<uint32_t> script;
  size_t calls = 0;
  uint32_t operator()(uint32_t bound) {
    ++calls;
    if (script.empty()) return platform::RandomBelow(bound);
    const uint32_t v = script.front();
    script.pop_front();
    return v;
  }
};

TEST_F(AccountPasswordsTest, GeneratorDrawsAgainRatherThanBeginWithTheMark) {
  // Length 2, two symbols: two letters, then per symbol the symbol and a
  // position among the remaining letters. The script makes "~#" twice.
  SetPolicy(false, 2, 0, 2, 0);
  const std::vector<uint32_t> tildeHash = {0, 0, 0, 0, 3, 0};  // '~' at 0, '#' (index 3) at the one left
  auto source = std::make_shared<ScriptedSource>();
  for (int i = 0; i < 2; ++i) source->script.insert(source->script.end(), tildeHash.begin(), tildeHash.end());
  SetPasswordRandomSourceForTest([source](uint32_t bound) { return (*source)(bound); });
  const std::string pw = GenerateRandomPassword();
  EXPECT_FALSE(pw.starts_with("~#")) << pw;
  EXPECT_GT(source->calls, 2 * tildeHash.size());  // both scripted draws were made and thrown away
  EXPECT_EQ(Count(pw).symbols, 2u);

  // With the kernel's generator, over many draws of two symbols.
  SetPasswordRandomSourceForTest({});
  std::set<std::string> seen;
  for (int i = 0; i < 20000; ++i) {
    const std::string drawn = GenerateRandomPassword();
    ASSERT_FALSE(drawn.starts_with("~#"));
    seen.insert(drawn);
  }
  // Every other pair of symbols comes up (about 118 times each), so the
  // missing one is kept out on purpose, not by chance.
  EXPECT_EQ(seen.size(), kSymbolSet.size() * kSymbolSet.size() - 1);
  EXPECT_TRUE(seen.count("#~"));
}

TEST_F(AccountPasswordsTest, GeneratorToleratesAnOutOfRangeSource) {
  SetPolicy(false, 10, 3, 3, 0);
  SetPasswordRandomSourceForTest([](uint32_t bound) { return bound + 5; });
  const std::string pw = GenerateRandomPassword();
  EXPECT_EQ(pw.size(), 10u);
  EXPECT_EQ(Count(pw).digits, 3u);
  EXPECT_EQ(Count(pw).symbols, 3u);
}

}  // namespace
