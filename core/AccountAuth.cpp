// Logins. Divided into: settings, the state of one login, the credential
// check of one candidate, the searches (cache, domains, database), the
// failed-login bookkeeping, and the service-access decision.
#include "core/AccountAuth.h"

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "core/AccessUnit.h"
#include "core/AccountPasswords.h"
#include "core/AccountSideFiles.h"
#include "core/AccountUnit.h"
#include "core/AuthSchemeUnit.h"
#include "core/CommandUnit.h"
#include "core/CommonRoutines.h"
#include "core/DatabaseBackEnd.h"
#include "core/DirectoryStorage.h"
#include "core/DomainUnit.h"
#include "core/LDAPUnit.h"
#include "core/NeighbourHooks.h"
#include "core/OTPUnit.h"
#include "core/StructureUnit.h"
#include "core/UserGroups.h"
#include "foundation/FileUnit.h"
#include "foundation/MD5.h"
#include "foundation/MimeUnit.h"
#include "foundation/NetUserUnit.h"
#include "foundation/Numbers.h"
#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"
#include "foundation/SystemUnit.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Digest.h"

namespace {

using platform::BoolField;
using platform::Int32Field;
using U = TUserSettings::User;

// ---- Settings (settings record offsets) -------------------------------------

constexpr BoolField kRecordLogins{3632};
constexpr BoolField kPercentAsAt{3638};  // "%", "&", "/" read as "@"
// Makes CanAccountUseService purge the spam folder for service kinds 1 to 4.
constexpr BoolField kAntispamOn{196};
constexpr BoolField kCheckDomainExpiry{20432};
// While off, a login neither counts failures nor tests for a block, so the three settings fields
// that shape the lockout have no effect.
constexpr BoolField kTrackFailedLogins{20433};
// Zero turns the counting off even while tracking is on.
constexpr Int32Field kFailedLoginLimit{20436};
constexpr Int32Field kFailedLoginWindow{20440};  // minutes
constexpr BoolField kIPLogins{22203};
constexpr BoolField kAdminLogins{29585};  // "|"-prefixed logins
// Compared in place of the account's own password when the login began with "|".
constexpr platform::ShortStringField kAdminPassword{29586, 63};
constexpr BoolField kCheckDomainEnabled{29650};
// On: a blocked account is refused even with the right secret, and attempts with the right secret
// are counted too. Off: a block only adds a delay after a failed login.
constexpr BoolField kHardLockout{30049};
constexpr BoolField kWISIDOff{30364};

std::string AliasesOf(TAccountRecordView account) { return TUserSettings::kAliases.Get(account); }
// The first alias stands for the account wherever one name is needed: the cache key, the address
// given to CheckIPLogin and the default LDAP bind name.
std::string FirstAliasOf(TAccountRecordView account) { return Trim(GetFieldByIndex(AliasesOf(account), 0, ';')); }

// Writes a password back into the record without touching the bytes past
// its length (they are the record's own).
void SetPassword(TAccountRecordSpan account, const std::string& value) {
  // A value longer than the field is cut to its capacity. The length byte comes first and the text
  // follows it, so "abc" writes 3 and then three characters.
  const size_t n = std::min(value.size(), U::kPassword.capacity);
  account[U::kPassword.offset] = uint8_t(n);
  if (n) std::memcpy(account.data() + U::kPassword.offset + 1, value.data(), n);
}

// ---- The state of one login -------------------------------------------------

struct TLoginAttempt {
  uint8_t method = 0;
  std::string login;        // lower case, trimmed, "|" removed
  // Stays empty for a bare mailbox login, which is matched by login instead.
  std::string loginAlias;   // with "@" or full-address logins
  std::string loginDomain;  // lower case
  std::string password;     // what the client presented
  std::string challenge;
  std::string peerAddress;
  // Chooses how a candidate is matched: true by alias and domain, false by mailbox name against
  // the whole login.
  bool fullAddress = false;
  bool adminLogin = false;
  bool tracking = false;

  // The search plan.
  std::vector<int32_t> range;  // domain indexes
  // 0 searches no domain, 1 searches range only, 2 searches range and then every domain. The
  // database search uses neither range nor passes.
  int passes = 1;

  // Bookkeeping of the candidates the name matched.
  int rightMatches = 0;
  // Kept until the search is over, because a later candidate with the right secret cancels the
  // counting.
  std::vector<TUserSettings> failed;  // one per account (by its side folder)
  std::set<std::string> failedFolders;
  // Set when TrackFailedLogin reports a block; blocked then holds the last such account, and a
  // failed login waits longer for it.
  bool blockedSeen = false;
  TUserSettings blocked;

  // The result.
  TUserSettings* account = nullptr;
  // Both result pointers refer to the caller's variables and are written only when a candidate
  // passes every check.
  std::string* domainOut = nullptr;
};

std::vector<int32_t> AllDomains() {
  std::vector<int32_t> all;
  const int32_t count = DomainCount();
  for (int32_t d = 0; d < count; ++d) all.push_back(d);
  return all;
}

// ---- The credential check of one candidate ------------------------------------

// The hex digest the client should have sent, compared in constant time.
bool SameDigest(const std::string& expected, const std::string& presented) {
  // An empty expected digest is refused first, otherwise an empty answer from the client would
  // equal it.
  return !expected.empty() && platform::ConstantTimeEquals(expected, presented);
}

// The password argument is the clear secret to compare with, while a.password is what the client
// sent: the password itself for kAuthPlain, an answer computed from it for the other methods. The
// digest methods recompute that answer, so they need the secret already decoded.
bool CheckSecret(const TLoginAttempt& a, TAccountRecordView candidate, const std::string& password,
                 const std::string& domainName) {
  switch (a.method) {
    case kAuthPlain: {
      const uint8_t mode = U::kAuthMode.Get(candidate);
      // Only a plain login carries a password that can be handed on to Windows or an LDAP server,
      // so the external check sits in this case alone.
      if (mode == kAuthModeWindows || mode == kAuthModeLDAP) return CheckExternalLogon(candidate, a.password, domainName);
      return platform::ConstantTimeEquals(password, a.password);
    }
    case kAuthMD5:
      // The challenge goes before the password; the reverse order would give another digest.
      return SameDigest(MD5OfString(a.challenge + password, true), a.password);
    case kAuthCramMD5:
      return SameDigest(HMACMD5Hex(password, a.challenge), a.password);
    case kAuthNTLM:
      return CheckNTLMResponse(a.password, a.challenge, password);
    case kAuthDigestMD5:
      // The request method name is part of the digest, so this case and the SIP one below differ
      // in it as well as in the algorithm.
      return CheckDigestResponse(a.password, a.challenge, password, "AUTHENTICATE", "md5-sess");
    case kAuthSHA1:
      return SameDigest(SHA1OfString(a.challenge + password, true), a.password);
    case kAuthOTP: {
      // The challenge holds the seed and the count as its first two words.
      TStringArray words;
      // A challenge "ab12 57" gives the seed "ab12" and the count 57; a missing second word gives
      // the count 0.
      SplitToArray(a.challenge, ' ', words, true);
      const std::string seed = words.size() > 0 ? words[0] : std::string();
      const int64_t count = words.size() > 1 ? TextToInteger(words[1]) : 0;
      // Keeps the narrowing to 32 bits below from changing the count.
      if (count < 0 || count > INT32_MAX) return false;
      return VerifyOTPResponse(a.password, password, seed, int32_t(count));
    }
    case kAuthSIPDigest:
      return CheckDigestResponse(a.password, a.challenge, password, "REGISTER", "md5");
    case kAuthSyncMLMD5:
      // The login is part of this digest, in the lower-cased and completed form that a.login
      // holds.
      return SameDigest(ComputeBase64MD5Response(a.login, a.challenge, password, true), a.password);
    case kAuthWISID:
      return CheckWISID(candidate, a.challenge, a.password);
    default:
      return false;
  }
}

// Remembers a candidate whose secret did not fit, once per account.
void RememberFailed(TLoginAttempt& a, TAccountRecordView candidate) {
  // One account can be met several times in a login: in the cache, then in its own domain, then
  // again in the pass over all domains. The key keeps one wrong password from counting as several
  // failures. Accounts without a side folder are told apart by their first alias, with a leading
  // byte 1 to keep these keys from mixing with folder names.
  const std::string folder = AccountSideFolder(candidate);
  const std::string key = folder.empty() ? "\x01" + FirstAliasOf(candidate) : UpperCase(folder);
  if (!a.failedFolders.insert(key).second) return;
  TUserSettings copy;
  // A full copy is taken because CountFailures reads the record after the walk that supplied the
  // candidate has ended.
  std::memcpy(copy.bytes.data(), candidate.data(), kUserSettingsSize);
  a.failed.push_back(copy);
}

// Checks one candidate record against the login in progress; on true the
// record has gone to the attempt's account with its own password.
bool VerifyAccountCredentials(TLoginAttempt& a, TAccountRecordView candidate, const std::string& domainName,
                              int32_t domainIndex) {
  // 1.
  if (TUserSettings::kType.Get(candidate) != kAccountUser) return false;
  // 2.
  if (!a.fullAddress) {
    // a.login is already lower case, so only the stored name is converted. It is the whole login,
    // including any "@" part.
    if (LowerCase(U::kMailbox.Get(candidate)) != a.login) return false;
  } else {
    // One shared alias is enough: "bob" matches the aliases "Bob;sales". An alias written as a
    // group reference matches when the group contains the login's alias.
    if (!ListsIntersect(a.loginAlias, AliasesOf(candidate), true)) return false;
    // The same alias may exist in several domains, so the domain must agree too.
    if (LowerCase(domainName) != a.loginDomain) return false;
  }
  // 3.
  TUserSettings record;
  // The work is done on a copy so that decoding the password leaves the cached or stored record as
  // it was. On success this copy, with the clear password, is what the caller receives.
  std::memcpy(record.bytes.data(), candidate.data(), kUserSettingsSize);
  std::string password = U::kPassword.Get(record.bytes);
  if (IsStoredPasswordForm(password)) {
    CryptStoredPassword(password, false);
    SetPassword(record.bytes, password);
  }
  // An administration login still has to name an existing account; only the secret it is compared
  // with changes.
  const std::string compared = a.adminLogin ? ServerSettings().Get(kAdminPassword) : password;
  // 4.
  bool passed = U::kAuthMode.Get(record.bytes) == kAuthModeNone ||
                CheckSecret(a, record.bytes, compared, GetDomainNameByIndex(domainIndex));
  // 5.
  if (a.tracking) {
    // A wrong secret is only remembered here and counted later, since another candidate of the
    // same name may still have the right one.
    if (!passed) {
      RememberFailed(a, record.bytes);
    } else {
      // Passing false reports a right secret: the failure count is cleared, unless hard lockout
      // finds the account blocked and turns the flag to true.
      bool failed = false;
      if (TrackFailedLogin(record.bytes, false, failed)) {
        a.blockedSeen = true;
        a.blocked = record;
      }
      if (failed) passed = false;
      // Counted even when hard lockout has just refused the candidate, so that CountFailures does
      // not add failures for the other accounts of that name.
      ++a.rightMatches;
    }
  }
  // 6.
  if (!passed) return false;
  // 7.
  if (!ServerSettings().Get(kSettingsIgnoreDomainBindings) && !a.peerAddress.empty()) {
    // This comes after the bookkeeping, so a right secret sent from a wrong address is not counted
    // as a failure. An unknown client address or a domain without a binding passes.
    const std::string binding = GetDomainIPBinding(domainIndex);
    if (!binding.empty() && !ListsIntersect(a.peerAddress, binding, false)) return false;
  }
  // 8.
  *a.account = record;
  *a.domainOut = domainName;
  return true;
}

// ---- The searches ----------------------------------------------------------------

// The key a candidate is looked up by: the mailbox name (the whole login)
// or the login's alias.
std::string CandidateKey(const TLoginAttempt& a) { return a.fullAddress ? a.loginAlias : a.login; }

// False is not yet a refusal: the caller goes on to the stored accounts. Candidates go through the
// same check as stored ones, so wrong secrets are remembered here too.
bool AuthenticateFromCache(TLoginAttempt& a) {
  // No passes means the login names an unknown domain and no address binding replaced it.
  if (ServerSettings().Get(kSettingsCachesOff) || a.passes < 1) return false;
  for (const TCachedAccount& cached : CachedLoginCandidates(CandidateKey(a), !a.fullAddress)) {
    if (!VerifyAccountCredentials(a, cached.record.bytes, cached.domainKey, IndexOfDomain(cached.domainKey, false)))
      continue;
    // The first entry that passes ends the walk, a stale one without a hit.
    return ConfirmCachedAccount(cached);
  }
  return false;
}

bool SearchDomains(TLoginAttempt& a) {
  const std::string key = CandidateKey(a);
  for (int pass = 0; pass < a.passes; ++pass) {
    for (int32_t d : a.range) {
      const std::string name = GetDomainNameByIndex(d);
      if (name.empty()) continue;
      bool found = false;
      ForEachLoginCandidate(name, key, !a.fullAddress, [&](int32_t, TAccountRecordSpan record) {
        // The result is returned to the walk so that it can end at the first candidate that
        // passes; a further call would overwrite found.
        found = VerifyAccountCredentials(a, record, name, d);
        return found;
      });
      if (found) return true;
    }
    // Widens the search for the next pass; without one it has no effect.
    a.range = AllDomains();
  }
  return false;
}

bool SearchDatabase(TLoginAttempt& a) {
  if (!EnsureDatabaseLayer(false)) return false;
  // Held until the function returns, so it spans the whole sequence of opening, stepping and
  // closing the query.
  TPoolGuard pool(kDatabasePool);
  const int32_t handle = CallDBAuthenticateUser(a.login.c_str(), a.fullAddress ? 1 : 0);
  if (handle == 0) return false;
  bool found = false;
  TUserSettings candidate;
  int32_t index = -1;
  char domain[256] = {};
  // The flag is 0 for the first row and 1 for each later one.
  for (int32_t notFirst = 0;; notFirst = 1) {
    // The buffer is cleared for each row and its last byte is never offered for writing, so a name
    // left by the previous row cannot leak into this one.
    std::memset(domain, 0, sizeof domain);
    if (!CallDBAuthenticateNext(handle, notFirst, reinterpret_cast<TDBUserSettings*>(candidate.bytes.data()), &index,
                                domain, int32_t(sizeof domain - 1)))
      break;
    const std::string name(domain, strnlen(domain, sizeof domain));
    if (VerifyAccountCredentials(a, candidate.bytes, name, IndexOfDomain(name, false))) {
      found = true;
      break;
    }
  }
  // Must follow every nonzero handle, found or not. The record passed back still has its password
  // as the database gave it, because the check decodes only its own copy.
  CallDBAuthenticateDone(handle, found ? 1 : 0, found ? index : -1,
                         found ? reinterpret_cast<const TDBUserSettings*>(candidate.bytes.data()) : nullptr,
                         found ? a.domainOut->c_str() : nullptr);
  return found;
}

// ---- Failed logins and the result --------------------------------------------------

// After a login that found nothing: the failures are counted, each account
// the name matched once, unless one of them had the right secret.
void CountFailures(TLoginAttempt& a) {
  // One right secret among accounts of the same name means the client knew a password, so none of
  // the others is charged.
  if (!a.tracking || a.rightMatches != 0) return;
  for (const TUserSettings& candidate : a.failed) {
    // True on entry tells TrackFailedLogin to count a failure.
    bool failed = true;
    if (TrackFailedLogin(candidate.bytes, false, failed)) {
      a.blockedSeen = true;
      a.blocked = candidate;
    }
  }
}

// After a successful login: a plain login checked elsewhere is saved again;
// an inactivity limit is measured from now.
void AfterSuccess(const TLoginAttempt& a) {
  TUserSettings& account = *a.account;
  if (U::kInactivityDays.Get(account.bytes) == 0) {
    const uint8_t mode = U::kAuthMode.Get(account.bytes);
    // The presented password was accepted by Windows or LDAP and may differ from the one in the
    // record; only then is there a save.
    if (a.method == kAuthPlain && (mode == kAuthModeWindows || mode == kAuthModeLDAP) &&
        a.password != U::kPassword.Get(account.bytes)) {
      int32_t index = IndexOfAccount(*a.domainOut, AliasesOf(account.bytes));
      if (index >= 0) {
        TUserSettings copy = account;
        SaveAccount(*a.domainOut, copy.bytes, index);
      }
    }
    return;
  }
  // Only accounts with an inactivity limit get here. The true flag renews the activity file, whose
  // age IsAccountActive later compares with the limit.
  const std::string folder = AccountSideFolder(account.bytes);
  if (!folder.empty()) TouchActivityFile(folder + kActivityFileName, true);
}

// Normalizes the login, plans which domains to search, tries the cache before storage, and then
// handles failure or success. The order matters: each normalizing step feeds the next, and the
// plan must be complete before the cache is asked. Passing countFailures as false suppresses the
// retry and the delays, not the failure counters.
bool AuthenticateAccountImpl(uint8_t method, const std::string& loginText, const std::string& password,
                             const std::string& challenge, TUserSettings& account, std::string& domainOut,
                             const std::string& peerAddress, bool noDelay, bool fullAddressRequired,
                             bool countFailures) {
  const TServerSettings& settings = ServerSettings();
  TLoginAttempt a;
  a.method = method;
  a.password = password;
  a.challenge = challenge;
  a.peerAddress = peerAddress.substr(0, 255);
  a.account = &account;
  a.domainOut = &domainOut;
  a.tracking = settings.Get(kTrackFailedLogins);

  // 1.
  std::string login = loginText;
  if (settings.Get(kAdminLogins) && !login.empty() && login[0] == '|') {
    login.erase(0, 1);
    a.adminLogin = true;
  }
  // 2.
  a.fullAddress = settings.Get(kSettingsFullAddressLoginsOnly) || fullAddressRequired || a.adminLogin;
  // 3.
  login = Trim(LowerCase(login));
  // Must come before the test for "@", so that "bob%x.org" is treated as an address.
  if (settings.Get(kPercentAsAt)) login = NormalizeLoginAddress(login);
  // 4.
  a.range = AllDomains();
  a.passes = 1;
  // 5.
  if (login.find('@') != std::string::npos || a.fullAddress) {
    if (login.find('@') == std::string::npos) {
      // Without "@" a full address can only name the single domain.
      if (settings.Get(kSettingsDomainCount) > 1) return false;
      login += "@" + GetDomainNameByIndex(0);
    }
    SplitAddressAliasDomain(login, a.loginAlias, a.loginDomain, false);
    a.loginDomain = LowerCase(a.loginDomain);
    const int32_t d = IndexOfDomain(a.loginDomain, true);
    if (d < 0) {
      // An unknown domain leaves nothing to search in the cache or the domains, unless an address
      // binding below sets a new plan.
      a.passes = 0;
    } else {
      a.range = {d};
      // A full address must be in the domain it names. Otherwise the domain is only the first
      // place to look, since a mailbox name containing "@" may belong to another.
      a.passes = a.fullAddress ? 1 : 2;
    }
  }
  a.login = login;
  // 6.
  if (!settings.Get(kSettingsIgnoreDomainBindings) && PrimaryDomainHasIPBinding()) {
    // A domain bound to the peer address replaces the plan made from the login, even one with no
    // passes. Full-address logins must still match their own domain in the credential check.
    const int32_t bound = FindDomainByIP(a.peerAddress);
    if (bound >= 0) {
      a.range = {bound};
      a.passes = 2;
    }
  }
  // 7. and 8.
  bool found = AuthenticateFromCache(a);
  if (!found) {
    found = StorageModeIsDatabase() ? SearchDatabase(a) : SearchDomains(a);
    // A find from storage is put in the cache under its first alias and domain, both lower-cased,
    // to serve the next login.
    if (found && !settings.Get(kSettingsCachesOff))
      AccountCacheLookupOrStore(LowerCase(FirstAliasOf(account.bytes)), LowerCase(domainOut), account.bytes, false);
  }
  // 9.
  if (!found) {
    // Runs before the retry, which keeps its own attempt state and counts its own failures.
    CountFailures(a);
    if (a.fullAddress && countFailures) {
      TDomainSettings domain;
      if (!a.loginDomain.empty() && LoadDomainByName(a.loginDomain, domain.bytes) &&
          TDomainSettings::kDomainType.Get(domain.bytes) == 2) {
        const std::string target = Trim(TDomainSettings::kDomainValue.Get(domain.bytes));
        // The retry is the same kind of login: an administration login
        // stays one.
        if (!target.empty() && LowerCase(target) != a.loginDomain)
          found = AuthenticateAccountImpl(method, (a.adminLogin ? "|" : "") + a.loginAlias + "@" + target, password,
                                          challenge, account, domainOut, peerAddress, noDelay, fullAddressRequired,
                                          false);
      }
    }
    // The inner retry skips this block, so a failed login waits only in the outer call.
    if (!found && countFailures) {
      // noDelay drops this wait only; the one for a blocked account below still applies.
      if (!noDelay) platform::SleepMs(kFailedLoginDelayMs);
      if (a.blockedSeen) {
        bool failed = true;
        // The delay mode only sleeps, and under hard lockout not even that; it neither reads nor
        // changes the count.
        TrackFailedLogin(a.blocked.bytes, true, failed);
      }
    }
    // A successful retry has already run AfterSuccess in the inner call.
    return found;
  }
  // 10.
  AfterSuccess(a);
  return true;
}

}  // namespace

// ===========================================================================

int AuthMethodFromName(const std::string& name) {
  static const struct {
    const char* name;
    int method;
  } kNames[] = {{"PLAIN", kAuthPlain},         {"MD5", kAuthMD5},   {"CRAM-MD5", kAuthCramMD5},
                {"DIGEST-MD5", kAuthDigestMD5}, {"SHA1", kAuthSHA1}, {"SYNCML-MD5", kAuthSyncMLMD5},
                {"WI-SID", kAuthWISID}};
  const std::string upper = UpperCase(name);
  for (const auto& entry : kNames)
    if (upper == entry.name) return entry.method;
  // A name outside the table, an empty one included, is taken as a plain login.
  return kAuthPlain;
}

bool AuthenticateAccount(uint8_t method, const std::string& login, const std::string& password,
                         const std::string& challenge, TUserSettings& account, std::string& domainOut,
                         const std::string& peerAddress, bool noDelay, bool fullAddressRequired,
                         bool countFailures) {
  // Any exception on the way counts as a refused login.
  try {
    return AuthenticateAccountImpl(method, login, password, challenge, account, domainOut, peerAddress, noDelay,
                                   fullAddressRequired, countFailures);
  } catch (...) {
    return false;
  }
}

bool CheckExternalLogon(TAccountRecordView account, const std::string& password, const std::string& domainName) {
  // Checked before any server is asked, because LDAP servers may accept a simple bind with an
  // empty password as an anonymous one.
  if (password.empty()) return false;
  const uint8_t mode = U::kAuthMode.Get(account);
  if (mode != kAuthModeWindows && mode != kAuthModeLDAP) return false;
  const std::string authority = U::kExternalAuth.Get(account);
  TStringArray items;
  // The text holds alternatives separated by "|", each "place;user". For LDAP,
  // "ldap1;cn=bob|ldap2" tries ldap1 as cn=bob and then ldap2 under the default name; the first
  // that accepts wins.
  SplitToArray(authority, '|', items, false);
  // Empty text still gives one attempt, made with the defaults for both parts.
  if (items.empty()) items.push_back(std::string());
  if (mode == kAuthModeLDAP && !LoadLDAPLibrary()) return false;
  for (const std::string& item : items) {
    const std::string first = GetFieldByIndex(item, 0, ';');
    const std::string second = GetFieldByIndex(item, 1, ';');
    if (mode == kAuthModeWindows) {
      const std::string user = second.empty() ? U::kMailbox.Get(account) : second;
      if (VerifyWindowsLogon(user, first, password)) return true;
      continue;
    }
    std::string server = "localhost";
    int32_t port = kLDAPPort;
    bool ssl = false;
    if (!first.empty()) {
      std::string hostText;
      ParseLDAPURL(first, port, ssl, hostText);
      std::string ip, hostName;
      // The port goes in as the default and comes out replaced if the host text names one. An
      // address is preferred to a host name.
      ParseHostPort(hostText, port, ip, hostName, port);
      server = !ip.empty() ? ip : hostName;
    }
    const std::string bindName = second.empty() ? FirstAliasOf(account) + "@" + domainName : second;
    LDAPSession session = OpenLDAPConnection(server, port, ssl);
    // A server that cannot be reached does not end the check; the next alternative is tried.
    if (!session) continue;
    const int32_t result = LDAPSimpleBind(session, bindName, password);
    // Closed before the result is looked at, so an accepted and a refused bind both release the
    // session.
    CloseLDAPConnection(session);
    if (result == 0) return true;
  }
  return false;
}

bool CheckWISID(TAccountRecordView account, const std::string& challenge, const std::string& response) {
  if (ServerSettings().Get(kWISIDOff)) return false;
  const std::string authority = U::kExternalAuth.Get(account);
  const std::string server = GetFieldByIndex(authority, 0, ';');
  std::string user = GetEmailLocalPart(GetFieldByIndex(authority, 1, ';'));
  if (user.empty()) user = FirstAliasOf(account);
  const std::string sid = GetWindowsUserSid(server, user);
  // Without a SID the digest would be the challenge's alone, which any
  // client can compute.
  if (sid.empty()) return false;
  return SameDigest(SHA1OfString(challenge + sid, true), response);
}

// Returns whether the account is blocked. On entry failed tells whether the secret was wrong; on
// return it can have become true for a right secret, when hard lockout refuses it. In delay mode
// the flag is left alone and false is returned.
bool TrackFailedLogin(TAccountRecordView account, bool delayMode, bool& failed) {
  const TServerSettings& settings = ServerSettings();
  const bool hard = settings.Get(kHardLockout);
  if (delayMode) {
    if (!hard) platform::SleepMs(kBlockedLoginDelayMs);
    return false;
  }
  const int32_t limit = settings.Get(kFailedLoginLimit);
  const std::string folder = AccountSideFolder(account);
  // Without a limit or a folder to keep the count in, an account is never blocked.
  if (limit == 0 || folder.empty()) return false;
  const int32_t window = settings.Get(kFailedLoginWindow);
  bool blocked = false;
  // Under hard lockout a right secret is counted as well, since this call is also what tells
  // whether the account is blocked.
  if (failed || hard) blocked = CountFailedLogin(folder, limit, window);
  // A right secret clears the count unless the account is blocked, so a hard lockout is not lifted
  // by finally sending the right password.
  if (!failed && !blocked) ClearFailedLogins(folder);
  if (blocked && hard) failed = true;
  return blocked;
}

bool IsAccountActive(TAccountRecordView account) {
  // Cut to whole days so that the expiry date itself still counts as valid: with expiry 45000, the
  // time 45000.7 passes and 45001.0 is refused.
  const double today = std::floor(platform::NowLocal());
  const double expiry = U::kExpiryDate.Get(account);
  if (U::kExpires.Get(account) && expiry > 0 && today > expiry) return false;
  const uint16_t limit = U::kInactivityDays.Get(account);
  if (limit == 0) return true;
  const std::string folder = AccountSideFolder(account);
  // An account without a side folder has no activity file and counts as just used.
  const double age = folder.empty() ? 0 : TouchActivityFile(folder + kActivityFileName, false);
  // The age is cut to whole days: with a limit of 30, an age of 30.9 passes and 31.0 is refused.
  return std::floor(age) <= double(limit);
}

bool CanAccountUseService(TAccountRecordView account, uint8_t serviceKind, const std::string& domainName,
                          const std::string& peerAddress) {
  try {
    const TServerSettings& settings = ServerSettings();
    // 1.
    if (TUserSettings::kType.Get(account) != kAccountUser) return true;
    // 2.
    if (settings.Get(kIPLogins) && !CheckIPLogin(peerAddress, FirstAliasOf(account) + "@" + domainName)) return false;
    // 3.
    if (U::kState.Get(account) != 0 || !IsAccountActive(account)) return false;
    // 4.
    const uint8_t mailboxType = U::kMailboxType.Get(account);
    switch (serviceKind) {
      case 0:
        if (U::kDenyKind0.Get(account)) return false;
        break;
      case 1:
      case 2:
        // One switch refuses both kinds; after it the mailbox type decides, type 2 shutting out
        // kind 1 and type 0 shutting out kind 2.
        if (U::kDenyPopImap.Get(account)) return false;
        if (serviceKind == 1 && mailboxType == 2) return false;
        if (serviceKind == 2 && mailboxType == 0) return false;
        break;
      case 3:
      case 5:
      case 8:
      case 10: {
        // The policy check takes a whole settings object, so the viewed bytes are copied into one.
        TUserSettings copy;
        std::memcpy(copy.bytes.data(), account.data(), kUserSettingsSize);
        if (!CheckServiceAccessPolicy(copy, domainName, serviceKind)) return false;
        break;
      }
      case 4:
        if (U::kDenyKind4.Get(account)) return false;
        break;
      // Other kinds have no switch of their own and depend on the general checks alone.
      default:
        break;
    }
    // 5.
    if (settings.Get(kCheckDomainEnabled) && !domainName.empty() && !IsDomainEnabled(domainName)) return false;
    if (settings.Get(kCheckDomainExpiry) && !IsDomainUnexpired(domainName)) return false;
    // 6.
    const std::string folder = AccountSideFolder(account);
    // Done after the refusals, so a refused account gets no folder and no access record.
    if (!folder.empty() && !DirExistsByName(folder, false)) ForceDirectoriesByName(folder, false);
    // 7.
    if (settings.Get(kRecordLogins) || settings.Get(kSettingsRecordAccessTimes))
      RecordAccountAccess(account, (serviceKind == 1 || serviceKind == 2) ? kAccessMailboxLogin : kAccessLogin,
                          peerAddress);
    // 8.
    if (settings.Get(kAntispamOn) && serviceKind >= 1 && serviceKind <= 4) {
      // The purge has its own handler because an exception reaching the outer one would turn a
      // granted access into a refusal.
      try {
        NeighbourHooks().PurgeSpamFolder(account.data());
      } catch (...) {
      }
    }
    return true;
  } catch (...) {
    // An error in any of the checks refuses the service.
    return false;
  }
}
