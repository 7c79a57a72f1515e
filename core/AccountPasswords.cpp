// Stored passwords and password policy: the kept key text, the stored form
// (encipher, decipher, the check that a password fits), the policy check and
// the random password generator.
#include "core/AccountPasswords.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/AccessUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "foundation/Base64.h"
#include "foundation/StringUnit.h"
#include "platform/Blowfish.h"
#include "platform/Mutex.h"
#include "platform/Random.h"
#include "platform/Record.h"
#include "platform/Registry.h"

namespace {

// Settings record fields.
constexpr platform::BoolField kEncryptPasswords{187};
constexpr platform::BoolField kRefuseMailboxAsPassword{159};
constexpr platform::BoolField kEnforcePolicy{6998};
constexpr platform::ByteField kMinLength{6999};
constexpr platform::ByteField kMinDigits{7000};
constexpr platform::ByteField kMinSymbols{20445};
constexpr platform::ByteField kMinLetters{29584};

// Texts given to the policy are short strings of this capacity.
constexpr size_t kPolicyTextCapacity = 255;
// The generator's length when the minimum length is 0, and its limit.
constexpr size_t kDefaultGeneratedLength = 8;
constexpr size_t kMaxGeneratedLength = 63;

constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kSymbols = "~!@#$%&*-_:?.";

// ---- The key text

platform::Mutex gKeyMutex;
std::optional<std::string> gKeyText;  // set once by InitPasswordCipher

// The key text from the registry store, or the default. settled is false
// when the store itself failed (a held lock, a damaged hive): the value may
// exist, so the answer must not be kept for the process.
std::string ReadKeyText(bool& settled) {
  std::string text;
  const platform::RegStatus s = platform::RegGetString(kServerRegistryKey, kPasswordKeyValue, text);
  settled = s != platform::RegStatus::Failed;
  if (s == platform::RegStatus::Ok && !text.empty()) return text;
  return kDefaultPasswordKey;
}

// The kept key text (read on first use; read again while the store fails).
std::string KeyText() {
  std::lock_guard<platform::Mutex> g(gKeyMutex);
  if (gKeyText) return *gKeyText;
  bool settled = true;
  std::string text = ReadKeyText(settled);
  if (settled) gKeyText = text;
  return text;
}

// ---- The stored form

// Standard Base64 with padding: whole groups of four, alphabet characters,
// at most two "=" and only at the end.
bool IsWellFormedBase64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  size_t pads = 0;
  while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == kBase64Pad) ++pads;
  for (size_t i = 0; i < text.size() - pads; ++i)
    if (Base64DecodeTable[0][static_cast<unsigned char>(text[i])] == kBase64Skip) return false;
  return true;
}

std::string CutToField(std::string s) {
  if (s.size() > kPasswordFieldCapacity) s.resize(kPasswordFieldCapacity);
  return s;
}

// ---- The generator's random source

platform::Mutex gRandomMutex;
TPasswordRandomSource gRandomSource;  // empty: platform::RandomBelow

TPasswordRandomSource CurrentRandomSource() {
  std::lock_guard<platform::Mutex> g(gRandomMutex);
  if (gRandomSource) return gRandomSource;
  return [](uint32_t bound) { return platform::RandomBelow(bound); };
}

// A number in [0, bound) from source; a source that answers out of range is
// taken modulo bound.
size_t Draw(const TPasswordRandomSource& source, size_t bound) {
  return size_t(source(uint32_t(bound))) % bound;
}

// count times: one character of alphabet drawn, then one position drawn
// among those whose character is in replaceable, replaced by it. Stops early
// when no position is left.
void ReplaceRandomly(std::string& text, size_t count, std::string_view alphabet, std::string_view replaceable,
                     const TPasswordRandomSource& source) {
  std::vector<size_t> usable;
  for (size_t n = 0; n < count; ++n) {
    const char ch = alphabet[Draw(source, alphabet.size())];
    usable.clear();
    for (size_t i = 0; i < text.size(); ++i)
      if (replaceable.find(text[i]) != std::string_view::npos) usable.push_back(i);
    if (usable.empty()) return;
    text[usable[Draw(source, usable.size())]] = ch;
  }
}

// One draw of the generator (upper-case letters, digits, symbols).
std::string DrawPassword(size_t length, size_t digits, size_t symbols, const TPasswordRandomSource& source) {
  std::string text(length, ' ');
  for (char& c : text) c = kLetters[Draw(source, kLetters.size())];
  // Digits go where letters are; symbols where letters are while any is
  // left, then over digits.
  const std::string lettersAndDigits = std::string(kLetters) + std::string(kDigits);
  ReplaceRandomly(text, std::min(digits, length), kDigits, kLetters, source);
  const size_t letters = length - std::min(digits, length);
  const size_t overLetters = std::min(symbols, letters);
  ReplaceRandomly(text, overLetters, kSymbols, kLetters, source);
  ReplaceRandomly(text, std::min(symbols, length) - overLetters, kSymbols, lettersAndDigits, source);
  return text;
}

}  // namespace

bool InitPasswordCipher() {
  KeyText();
  return true;
}

void ResetPasswordCipherForTest() {
  std::lock_guard<platform::Mutex> g(gKeyMutex);
  gKeyText.reset();
}

bool IsStoredPasswordForm(const std::string& field) {
  return field.size() > 2 && field[0] == '~' && field[1] == '#';
}

std::string EncipherStoredPassword(const std::string& plain) {
  return kStoredPasswordMark + Base64EncodeText(platform::BlowfishCfbEncrypt(KeyText(), plain));
}

bool DecipherStoredPassword(const std::string& stored, std::string& plain) {
  if (!IsStoredPasswordForm(stored)) return false;
  const std::string_view text = std::string_view(stored).substr(3);
  if (!IsWellFormedBase64(text)) return false;
  plain = platform::BlowfishCfbDecrypt(KeyText(), Base64DecodeText(text));
  return true;
}

void CryptStoredPassword(std::string& field, bool encrypt) {
  if (encrypt ? !PasswordEncryptionOn() : !IsStoredPasswordForm(field)) return;
  try {
    TGlobalLockGuard lock(0);
    const std::string key = KeyText();  // read on first use
    const std::string current = CutToField(field);
    if (encrypt) {
      field = CutToField(kStoredPasswordMark + Base64EncodeText(platform::BlowfishCfbEncrypt(key, current)));
    } else {
      const std::string_view text = std::string_view(current).substr(3);
      if (!IsWellFormedBase64(text)) return;
      field = CutToField(platform::BlowfishCfbDecrypt(key, Base64DecodeText(text)));
    }
  } catch (...) {
    // The field keeps its content.
  }
}

bool StoredPasswordFits(const std::string& password, bool encrypt) {
  if (IsStoredPasswordForm(password)) return false;
  return password.size() <= (encrypt ? kMaxEncryptedPasswordLength : kPasswordFieldCapacity);
}

bool PasswordEncryptionOn() { return ServerSettings().Get(kEncryptPasswords); }

bool PasswordPolicyEnforced() { return ServerSettings().Get(kEnforcePolicy); }

bool PasswordMeetsPolicy(const std::string& passwordIn, const std::string& mailboxIn, const std::string& aliasesIn) {
  const std::string password = passwordIn.substr(0, kPolicyTextCapacity);
  const TServerSettings& settings = ServerSettings();

  if (settings.Get(kRefuseMailboxAsPassword)) {
    std::string mailbox = mailboxIn.substr(0, kPolicyTextCapacity);
    if (const size_t at = mailbox.find('@'); at != std::string::npos) mailbox.resize(at);
    const std::string lowered = LowerCase(password);
    if (lowered == LowerCase(mailbox)) return false;
    if (ListsIntersect(lowered, LowerCase(aliasesIn.substr(0, kPolicyTextCapacity)), false)) return false;
  }

  const size_t minLength = settings.Get(kMinLength);
  const size_t minDigits = settings.Get(kMinDigits);
  if (minLength == 0 || minLength < minDigits) return true;
  if (password.size() < minLength) return false;

  size_t digits = 0, symbols = 0, letters = 0;
  for (char c : password) {
    const char u = AsciiUpperChar(c);
    if (u >= '0' && u <= '9')
      ++digits;
    else if (u >= 'A' && u <= 'Z')
      ++letters;
    else
      ++symbols;
  }
  return digits >= minDigits && symbols >= settings.Get(kMinSymbols) && letters >= settings.Get(kMinLetters);
}

std::string GenerateRandomPassword() {
  const TServerSettings& settings = ServerSettings();
  size_t length = settings.Get(kMinLength);
  if (length == 0) length = kDefaultGeneratedLength;
  length = std::min(length, kMaxGeneratedLength);
  const size_t digits = settings.Get(kMinDigits);
  const size_t symbols = settings.Get(kMinSymbols);
  const TPasswordRandomSource source = CurrentRandomSource();

  // A text that begins with "~#" would read back as a stored form.
  std::string text;
  do {
    text = LowerCase(DrawPassword(length, digits, symbols, source));
  } while (text.starts_with("~#"));
  return text;
}

TPasswordRandomSource SetPasswordRandomSourceForTest(TPasswordRandomSource source) {
  std::lock_guard<platform::Mutex> g(gRandomMutex);
  return std::exchange(gRandomSource, std::move(source));
}
