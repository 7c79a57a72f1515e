// The account object TAccountObject: its metadata (IAccountObject in slot
// order, one row per member with DISPID, parameters, result, remote name and
// reply kind), the local action of every member, and the members whose
// remote branch is more than one forwarded call (New, Open, FindNext and
// their record pull, Save and its record push, the property members, the
// TokenHandle put).
//
// The copy: a 2848-byte account record, the new flag (Save adds), the
// domain name, the account index (-1: look it up again at Save), the open
// enumeration (a key of the account enumeration exports) and the
// defaults-applied flag (the type defaults go into a new copy once, at the
// first property set or at Save).
//
// Passwords, hashes and record texts are never logged here.
#include "api/AccountObject.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "api/AdminObjectHelpers.h"
#include "api/AutomationRegistration.h"
#include "api/apishared.h"
#include "api/apiusers.h"
#include "api/apivariables.h"
#include "core/AccountAuth.h"
#include "core/AccountPasswords.h"
#include "core/AccountRecord.h"
#include "core/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/DomainUnit.h"
#include "core/NeighbourHooks.h"
#include "core/TemplateUnit.h"
#include "core/UserGroups.h"
#include "foundation/StringUnit.h"
#include "platform/CodePage.h"
#include "tolvane/api.h"

namespace {

using platform::MemberInfo;
using platform::MemberKind;
using platform::ReplyKind;
using platform::Variant;
using platform::WideString;

// IAccountObject in slot order: slot, DISPID, kind, name, parameters,
// result, remote name (nullptr: local only) and the reading of its reply.
constexpr MemberInfo kAccountObjectMembers[] = {
    {7, 201, MemberKind::Get, "LastErr", {}, I, "LastErr", ReplyKind::Integer},
    {8, 202, MemberKind::Get, "Domain", {}, S, "Domain", ReplyKind::Text},
    {9, 203, M, "New", {{"Email", S}}, B, "New", ReplyKind::BoolInt},
    {10, 204, M, "Open", {{"Email", S}}, B, "Open", ReplyKind::BoolInt},
    {11, 205, M, "Save", {}, B, "Save", ReplyKind::BoolInt},
    {12, 206, M, "Delete", {}, B, "Delete", ReplyKind::BoolInt},
    {13, 207, M, "SetProperty", {{"Command", V}, {"Value", V}}, B, "SetProperty", ReplyKind::BoolBool},
    {14, 208, M, "GetProperty", {{"Command", V}}, V, "GetProperty", ReplyKind::Text},
    {15, 211, M, "AuthenticateUser", {{"Username", S}, {"Password", S}, {"IP", S}}, B, "AuthenticateUser",
     ReplyKind::BoolInt},
    {16, 212, M, "FindInit", {{"Domain", S}}, B, "FindInit", ReplyKind::BoolInt},
    {17, 213, M, "FindNext", {}, B, "FindNext", ReplyKind::BoolInt},
    {18, 214, M, "FindDone", {}, N, "FindDone", ReplyKind::None},
    {19, 209, M, "CanCreateMailbox", {{"Alias", S}, {"Mailbox", S}, {"Password", S}, {"Domain", S}}, B,
     "CanCreateMailbox", ReplyKind::BoolInt},
    {20, 216, M, "FindInitQuery", {{"Domain", S}, {"Query", S}}, B, "FindInitQuery", ReplyKind::BoolInt},
    {21, 217, MemberKind::Get, "EmailAddress", {}, S, "EmailAddress", ReplyKind::Text},
    {22, 218, M, "AuthenticateUserHash", {{"Username", S}, {"Hash", S}, {"IP", S}, {"Method", S}, {"Flags", I}},
     B, "AuthenticateUserHash", ReplyKind::BoolInt},
    {23, 219, M, "ValidateUser", {{"Account", I}}, B, "ValidateUser", ReplyKind::BoolInt},
    {24, 215, M, "GetUserGroups", {{"User", S}}, S, "GetUserGroups", ReplyKind::Text},
    {25, 220, MemberKind::Get, "TokenHandle", {}, I, nullptr, ReplyKind::Local},
    {26, 220, MemberKind::Put, "TokenHandle", {{"Value", I}}, N, nullptr, ReplyKind::Local},
    {27, 210, M, "ApplyTemplate", {{"Name", S}}, B, "ApplyTemplate", ReplyKind::BoolBool},
    {28, 221, M, "ValidateData", {{"Type_", S}}, B, "ValidateData", ReplyKind::BoolInt},
    {29, 222, M, "GetProperties", {{"Mask", S}}, S, nullptr, ReplyKind::Local},
};
static_assert(platform::CheckMembers(kAccountObjectMembers));
// Slots 7 to 29 make 23 rows. InvokeMember and the bound branches of New, Open and FindNext find a
// row as slot minus 7, so the rows must stay gapless and in slot order; this count alone does not
// catch two swapped rows.
static_assert(std::size(kAccountObjectMembers) == 23);

constexpr int32_t kAccountObjectKind = 0;  // IsServerSideVariable's account object
constexpr int32_t kAccountRecordSize = int32_t(kAccountObjectRecordSize);
// The property that carries the whole record as text. PullRecord uses it to bring the remote copy
// here, Save to send the local copy there.
constexpr const char* kAccountRecordProperty = "U_Backup";

// Configuration ids read here.
constexpr int32_t kPasswordPolicyId = 155;   // Boolean: the password policy is enforced
constexpr int32_t kMigrationOnLoginId = 365;  // Boolean: migrate accounts at their first login
constexpr int32_t kMigrationModeId = 373;     // Byte: 0 IMAP then POP3, 1 POP3, 2 IMAP

// Protocols of the login-time migration.
constexpr uint8_t kMigratePOP3 = 0;
// These values go to the migration hook as its last argument. They are not the values of the mode
// setting, where 1 means POP3 and 2 means IMAP.
constexpr uint8_t kMigrateIMAP = 1;

// The type letters of GetProperties by account type 0 to 7.
constexpr char kTypeLetters[] = "umenrtlg";

using U = TUserSettings::User;

// ---- Small conversions ------------------------------------------------------------

// A configuration setting read as a number (Boolean and Byte settings are
// one byte); 0 when it cannot be read.
int32_t ApiConfigNumber(int32_t id) {
  // The buffer starts zeroed and only the bytes reported are copied, so a one-byte setting holding
  // 1 reads as 1 on a little-endian machine and not as 1 plus stray bytes.
  uint8_t buf[8] = {};
  int32_t len = int32_t(sizeof buf);
  // A setting that cannot be read counts as 0. For the callers here that means policy off,
  // migration off, or migration mode 0 (IMAP, then POP3).
  if (GetConfigSetting(id, buf, &len) < 0) return 0;
  int32_t value = 0;
  // The length is clamped to 0 to 4 to fit value: a reported length of 8 copies the first four
  // bytes, a negative one copies nothing and leaves 0.
  std::memcpy(&value, buf, size_t(std::min<int32_t>(std::max<int32_t>(len, 0), 4)));
  return value;
}

std::string PrimaryDomain() { return GetDomainNameByIndex(0); }

}  // namespace

// ---- The members --------------------------------------------------------------------

struct TAccountObject::Impl {
  using Self = TAccountObject;

  // A view over the object's own buffer, not a copy: writes through it change record_, and it must
  // not outlive the object.
  static TAccountRecordSpan Record(Self& self) { return TAccountRecordSpan(self.record_, kAccountRecordSize); }

  // Reset: the copy becomes a new, empty user account without domain. An
  // open enumeration is closed, not dropped with its open file.
  static void Reset(Self& self) {
    if (self.enumHandle_ != 0) APIDoneUsers(self.enumHandle_);
    self.enumHandle_ = 0;
    // Zeroing also sets the type byte, record_[0], to 0, which is the user type with the letter
    // "u" in kTypeLetters.
    std::memset(self.record_, 0, sizeof self.record_);
    self.isNew_ = true;
    self.domain_.clear();
    // An index belongs to one domain's list, so it is dropped together with the domain name.
    // Keeping it would let Save or Delete act on an unrelated account.
    self.accountIndex_ = -1;
    self.defaultsApplied_ = false;
  }

  // The type defaults go into a new copy once.
  static void ApplyDefaultsOnce(Self& self) {
    // Accounts that were loaded or already added keep their stored values. A template that was
    // applied also sets the flag, so its values are not followed by the type defaults.
    if (!self.isNew_ || self.defaultsApplied_) return;
    self.defaultsApplied_ = true;
    ApplyAccountTypeDefaults(Record(self));
  }

  // ---- Properties

  static Variant LocalGet(Self& self, const TAPIResolution& r) {
    std::string bytes;
    // The domain name goes along with the record, since the record itself is all that the buffer
    // holds. The size of the answer is not known here, so the bytes come back in a string.
    const int32_t got = GetSettingWithRetry(r.identifier, TSettingTable::Account, self.record_, kAccountRecordSize,
                                            self.domain_.c_str(), bytes);
    self.SetLastResult(got);
    // A failed read gives an empty Variant instead of an exception; the negative code stays
    // readable through LastErr.
    if (got < 0) return Variant();
    return SettingBufferToVariant(bytes, r.kind);
  }

  // Reads one property. When bound, variables that IsServerSideVariable picks out for accounts are
  // asked of the remote server under the caller's own name for them; the others are read from the
  // local record, which PullRecord filled earlier.
  static Variant GetPropertyValue(Self& self, const Variant& command) {
    const TAPIResolution r = ResolveAPIVariableOrRaise(CommandOf(command), TAPIValueType::None);
    if (self.IsBound() && IsServerSideVariable(r.identifier, kAccountObjectKind)) {
      const Variant args[] = {command};
      return AnsiToVariant(self.CallRemote("GetProperty", args));
    }
    return LocalGet(self, r);
  }

  // Writes one property, with the same split between remote and local as GetPropertyValue. A local
  // write changes only record_; nothing is stored until Save. The type of the value takes part in
  // the name lookup, where a read passes None.
  static Variant SetPropertyValue(Self& self, const Variant& command, const Variant& value) {
    const TAPIResolution r = ResolveAPIVariableOrRaise(CommandOf(command), ValueTypeOf(value));
    if (self.IsBound() && IsServerSideVariable(r.identifier, kAccountObjectKind)) {
      const Variant args[] = {command, value};
      return ConvertRemoteReply(self.CallRemote("SetProperty", args), ReplyKind::BoolBool);
    }
    const std::string bytes = VariantToSettingBuffer(value, r.kind);
    // SetUserSetting takes the length as int32_t. A longer value would wrap in the cast below, so
    // it is refused before the record is touched.
    if (bytes.size() > size_t(INT32_MAX)) throw platform::AutomationError(platform::E_INVALIDARG, "Value too long");
    const int32_t set = SetUserSetting(self.record_, kAccountRecordSize, r.identifier, bytes.data(),
                                       int32_t(bytes.size()), self.domain_.c_str());
    // The result is recorded before the defaults are applied, so LastErr tells how the set itself
    // went.
    self.SetLastResult(set);
    ApplyDefaultsOnce(self);
    return Success(set);
  }

  // The remote copy of the account after a remote New, Open or FindNext,
  // whatever that answered.
  static void PullRecord(Self& self) {
    // The text lands in record_ only while IsServerSideVariable answers false for this property;
    // otherwise SetPropertyValue would send it straight back to the remote server. Only the record
    // is filled: domain_ and accountIndex_ keep their values, and a bound object forwards Domain
    // and EmailAddress.
    const Variant args[] = {Variant::Utf8(kAccountRecordProperty)};
    const std::string text = self.CallRemote("GetProperty", args);
    SetPropertyValue(self, Variant::Utf8(kAccountRecordProperty), AnsiToVariant(text));
  }

  static void GetProperty(Self& self, std::span<Variant> a, Variant& result) {
    result = GetPropertyValue(self, a[0]);
  }
  static void SetProperty(Self& self, std::span<Variant> a, Variant& result) {
    result = SetPropertyValue(self, a[0], a[1]);
  }

  // Every entry of the account's type letter ("u_" for a user) that matches
  // the mask (case counts), as "name: value" lines.
  static void GetProperties(Self& self, std::span<Variant> a, Variant& result) {
    const uint8_t type = self.record_[0];
    WideString text;
    // The type byte indexes kTypeLetters, so a value outside the known types must stop here; it
    // gives an empty text. Type 0 gives the prefix "u_", type 1 gives "m_".
    if (type < kAccountTypeCount) {
      const char prefix[] = {kTypeLetters[type], '_', '\0'};
      // Each value goes through GetPropertyValue, so on a bound object the list can mix local
      // values with remote ones, at one remote call for each server-side entry.
      text = PropertyLines(prefix, Ansi(a[0]),
                           [&](const Variant& name) { return GetPropertyValue(self, name); });
    }
    result = Variant::String(std::move(text));
  }

  // ---- Opening, saving, deleting

  static void LastErr(Self& self, std::span<Variant>, Variant& result) { result = Variant::Int(self.LastErr()); }

  static void Domain(Self& self, std::span<Variant>, Variant& result) {
    // Reading the domain clears the last result, so a script must read LastErr before it asks for
    // Domain.
    self.SetLastResult(0);
    result = Wide(self.domain_);
  }

  // Starts a new account in memory. Nothing is added to the domain until Save, which sees isNew_
  // and calls AddUser. Bound, the remote object does this and its fresh record is copied here.
  static void New(Self& self, std::span<Variant> a, Variant& result) {
    if (self.IsBound()) {
      const Variant args[] = {a[0]};
      result = self.CallRemoteMember(kAccountObjectMembers[9 - 7], args);
      PullRecord(self);
      return;
    }
    // Reset comes before the domain and alias are written, as it wipes both. It also ends a
    // running enumeration, so New or Open inside a FindNext loop stops that loop.
    Reset(self);
    self.SetLastResult(0);
    std::string alias, domain;
    SplitAccountEmail(Ansi(a[0]), PrimaryDomain(), alias, domain);
    self.domain_ = domain;
    TUserSettings::kAliases.Set(Record(self), Cut255(alias));
    result = Variant::Bool(true);
  }

  static void Open(Self& self, std::span<Variant> a, Variant& result) {
    if (self.IsBound()) {
      const Variant args[] = {a[0]};
      result = self.CallRemoteMember(kAccountObjectMembers[10 - 7], args);
      PullRecord(self);
      return;
    }
    Reset(self);
    std::string alias, domain;
    SplitAccountEmail(Ansi(a[0]), PrimaryDomain(), alias, domain);
    self.domain_ = domain;
    const int32_t index = GetUserIndex(domain.c_str(), alias.c_str());
    // One variable carries both outcomes: a failed lookup leaves its negative code in r and skips
    // the load, so LastErr shows whichever step failed.
    int32_t r = index;
    if (index >= 0) r = LoadUser(domain.c_str(), index, self.record_, kAccountRecordSize);
    self.SetLastResult(r);
    // The index found is kept only through a later lookup: Save of an opened
    // account finds it again by its aliases.
    self.isNew_ = false;
    result = Success(r);
  }

  static void Save(Self& self, std::span<Variant>, Variant& result) {
    if (self.IsBound()) {
      // LocalGet is called directly, not GetPropertyValue, so the record comes from this object's
      // copy even though the object is bound.
      const Variant record = LocalGet(self, ResolveAPIVariableOrRaise(CommandOf(Variant::Utf8(kAccountRecordProperty)),
                                                                      TAPIValueType::None));
      const Variant push[] = {Variant::Utf8(kAccountRecordProperty), record};
      // The record must arrive before the remote Save runs, or the remote object would store its
      // old copy. Success is read from the Save reply alone.
      self.CallRemote("SetProperty", push);
      result = ConvertRemoteReply(self.CallRemote("Save", {}), ReplyKind::BoolInt);
      return;
    }
    // A copy without a domain, such as one fresh from the constructor, is saved into the primary
    // domain, and the name is kept for later calls.
    if (self.domain_.empty()) self.domain_ = PrimaryDomain();
    int32_t r;
    if (self.isNew_) {
      // Defaults must be in the record before AddUser stores it. This covers a new copy saved
      // without any property having been set.
      ApplyDefaultsOnce(self);
      r = AddUser(self.domain_.c_str(), self.record_, kAccountRecordSize);
      // A refused add leaves the copy new: a later Save adds again rather
      // than overwriting the account that holds the alias.
      if (r >= 0) {
        // AddUser answers the new account's index. Keeping it sends the next Save to SaveUser with
        // that index, with no lookup and no second add.
        self.accountIndex_ = r;
        self.isNew_ = false;
      }
    } else {
      // After Open or a login the index is -1 and is looked up by the aliases now in the record.
      // After FindNext or a successful add it is already known.
      if (self.accountIndex_ == -1)
        self.accountIndex_ = IndexOfAccount(Cut255(self.domain_), TUserSettings::kAliases.Get(Record(self)));
      r = SaveUser(self.domain_.c_str(), self.accountIndex_, self.record_, kAccountRecordSize);
    }
    self.SetLastResult(r);
    result = Success(r);
  }

  // Deletes the account the copy stands for and empties the copy afterwards, whatever the outcome,
  // so properties must be read before Delete. The reset also closes an open enumeration, which
  // ends a FindNext loop.
  static void Delete(Self& self, std::span<Variant>, Variant& result) {
    bool ok = true;
    {
      // The lock spans both the lookup and DeleteUser. An index is only a position, and a change
      // to the list between the two steps could make it point at another account.
      TGlobalLockGuard lock(kDomainListLock);
      try {
        if (self.accountIndex_ == -1) {
          const std::string aliases = TUserSettings::kAliases.Get(Record(self));
          // A fresh copy has no aliases, so there is nothing to look up and the answer is false.
          // LastErr keeps its earlier value here, since DeleteUser was not called.
          if (aliases.empty()) {
            ok = false;
          } else {
            self.accountIndex_ = IndexOfAccount(self.domain_, aliases);
            if (self.accountIndex_ == -1) ok = false;
          }
        }
        if (ok) {
          const int32_t r = DeleteUser(self.domain_.c_str(), self.accountIndex_);
          self.SetLastResult(r);
          ok = IsAPISuccess(r);
        }
      } catch (...) {
        // Swallowed: the lock is left and the copy reset all the same.
      }
    }
    Reset(self);
    result = Variant::Bool(ok);
  }

  // ---- Logins and checks

  static void AuthenticateUser(Self& self, std::span<Variant> a, Variant& result) {
    self.peerAddress_ = Ansi(a[2]);
    int32_t domainIndex = -1;
    const int32_t r = ::AuthenticateUser(Ansi(a[0]).c_str(), Ansi(a[1]).c_str(), self.peerAddress_.c_str(),
                                         &domainIndex, self.record_, kAccountRecordSize);
    self.SetLastResult(r);
    // The domain index is used only after success, when the call has filled it in. Resetting
    // accountIndex_ matters because an index left by an earlier FindNext may belong to another
    // domain; Save then looks the account up in the new one.
    if (r >= 0) {
      self.domain_ = GetDomainNameByIndex(domainIndex);
      self.accountIndex_ = -1;
      self.isNew_ = false;
    }
    result = Success(r);
  }

  // Checks a hashed login and, if it is refused and the caller allows it, tries to migrate the
  // account. It does not set the last result, so LastErr still shows an earlier call; the return
  // value is the answer.
  static void AuthenticateUserHash(Self& self, std::span<Variant> a, Variant& result) {
    const std::string login = Ansi(a[0]);
    const std::string hash = Ansi(a[1]);
    self.peerAddress_ = Ansi(a[2]);
    const std::string method = Ansi(a[3]);
    const uint32_t flags = uint32_t(a[4].intValue());
    // Method holds two fields split by "|": field 0 is the method name, field 1 the challenge.
    // "X|abc" gives the name "X" and the challenge "abc"; without a "|" the challenge should be
    // taken as absent.
    const int methodNumber = AuthMethodFromName(Trim(GetFieldByIndex(method, 0, '|')));
    const std::string challenge = Cut255(Trim(GetFieldByIndex(method, 1, '|')));
    // domain goes into AuthenticateAccount starting as the challenge and is read back as the
    // account's domain once the login is accepted.
    std::string domain = challenge;
    const bool migrationOn = ApiConfigNumber(kMigrationOnLoginId) != 0;

    // AuthenticateAccount works on a TUserSettings, so the record is copied in and back out. The
    // copy back happens for a refused login too, and before the migration step, which works on
    // record_ directly.
    TUserSettings account;
    std::memcpy(account.bytes.data(), self.record_, kAccountRecordSize);
    bool accepted = AuthenticateAccount(uint8_t(methodNumber), login, hash, challenge, account, domain,
                                        Cut255(self.peerAddress_), migrationOn, (flags & 1u) != 0, true);
    std::memcpy(self.record_, account.bytes.data(), kAccountRecordSize);

    // Flag bit 1 (value 2) lets a refused login fall back to migration, provided the server
    // setting is on as well. Bit 0 (value 1) is only passed on to AuthenticateAccount above, so
    // flags 3 asks for both.
    if (!accepted && (flags & 2u) != 0 && migrationOn) {
      const int32_t mode = ApiConfigNumber(kMigrationModeId) & 0xFF;
      // Both places start as POP3 with one try, which is mode 1 and also the result for an
      // unlisted mode. Mode 0 becomes IMAP then POP3 with two tries; mode 2 becomes IMAP with one.
      uint8_t order[2] = {kMigratePOP3, kMigratePOP3};
      int tries = 1;
      if (mode == 0) {
        order[0] = kMigrateIMAP;
        tries = 2;
      } else if (mode == 2) {
        order[0] = kMigrateIMAP;
      }
      for (int i = 0; i < tries && !accepted; ++i) {
        // These are declared inside the loop so that the second try starts from clean values, not
        // from what the first one left behind.
        bool on = true;
        bool queued = false;
        uint8_t migrationRecord[256] = {};
        accepted = NeighbourHooks().MigrateAccountOnLogin(on, migrationRecord, queued, self.record_, login, hash,
                                                          self.peerAddress_, order[i]);
      }
    }
    if (accepted) {
      self.accountIndex_ = -1;
      self.isNew_ = false;
      self.domain_ = domain;
    }
    result = Variant::Bool(accepted);
  }

  static void ValidateUser(Self& self, std::span<Variant> a, Variant& result) {
    const int32_t kind = a[0].intValue();
    // -1 is mapped to 9 before the cast, which would turn it into 255. Other numbers keep their
    // low byte.
    const uint8_t serviceKind = kind == -1 ? uint8_t(9) : uint8_t(kind);
    result = Variant::Bool(
        CanAccountUseService(TAccountRecordView(self.record_, kAccountRecordSize), serviceKind, self.domain_, ""));
  }

  static void ValidateData(Self& self, std::span<Variant> a, Variant& result) {
    // The answer is true unless the policy check really runs: another Type_ text, an account that
    // is no user, or a policy switched off all pass. The password is tested together with the
    // mailbox and the first alias.
    bool ok = true;
    if (LowerCase(Ansi(a[0])) == "passpolicy" && self.record_[0] == kAccountUser &&
        ApiConfigNumber(kPasswordPolicyId) != 0) {
      const TAccountRecordSpan record = Record(self);
      ok = PasswordMeetsPolicy(U::kPassword.Get(record), U::kMailbox.Get(record),
                               GetFieldByIndex(TUserSettings::kAliases.Get(record), 0, ';'));
    }
    result = Variant::Bool(ok);
  }

  static void CanCreateMailbox(Self& self, std::span<Variant> a, Variant& result) {
    self.SetLastResult(0);
    std::string domain = Ansi(a[3]);
    // An empty domain argument means the domain of the current copy. A domain that is not found
    // answers false without asking about the login.
    if (domain.empty()) domain = self.domain_;
    bool ok = false;
    if (IndexOfDomain(Cut255(domain), true) >= 0)
      ok = !IsMailboxLoginTaken(Cut255(Ansi(a[1])), Cut255(Ansi(a[2])), Cut255(Ansi(a[0])), Cut255(domain));
    result = Variant::Bool(ok);
  }

  static void ApplyTemplate(Self& self, std::span<Variant> a, Variant& result) {
    self.SetLastResult(0);
    // The template name and the domain travel as one text: "Staff" on domain "d1" becomes
    // "Staff|d1".
    const bool ok =
        ApplyAccountTemplate(Ansi(a[0]) + "|" + self.domain_,
                             std::span<uint8_t, kUserSettingsSize>(self.record_, kAccountRecordSize), "", false);
    // Marks the type defaults as done, so that a later SetProperty or Save does not write them
    // over the template's values.
    if (ok) self.defaultsApplied_ = true;
    result = Variant::Bool(ok);
  }

  static void GetUserGroups(Self&, std::span<Variant> a, Variant& result) {
    result = Wide(ListGroupsOfMember(Ansi(a[0]), false));
  }

  static void EmailAddress(Self& self, std::span<Variant>, Variant& result) {
    // Aliases are one text split by ";", and the first is the main one: "info;sales" gives "info"
    // before the at sign. With no alias the result starts with the at sign.
    const std::string alias = GetFieldByIndex(TUserSettings::kAliases.Get(Record(self)), 0, ';');
    result = Wide(alias + "@" + self.domain_);
  }

  // ---- Enumeration

  static void CloseEnumeration(Self& self) {
    if (self.enumHandle_ != 0) APIDoneUsers(self.enumHandle_);
    self.enumHandle_ = 0;
  }

  static void FindDone(Self& self, std::span<Variant>, Variant&) {
    CloseEnumeration(self);
    self.SetLastResult(0);
  }

  // Starts an enumeration and drops the previous copy and enumeration. Domain stays empty until
  // FindNext reaches an account, which fills the record, index and domain.
  static bool FindInitQueryLocal(Self& self, const std::string& domain, const std::string& query) {
    if (self.enumHandle_ != 0) {
      CloseEnumeration(self);
      self.SetLastResult(0);
    }
    Reset(self);
    int32_t handle = 0;
    // An empty query is passed as a null pointer, which is how FindInit asks for a walk without a
    // query.
    const bool started = APIInitUsersQuery(&handle, domain.c_str(), query.empty() ? nullptr : query.c_str()) != 0;
    // The handle is kept only if the start succeeded, so 0 means that no enumeration is open and
    // the closing code can rely on it.
    self.enumHandle_ = started ? handle : 0;
    // In the enumeration members -1 stands for true and 0 for false, so LastErr after FindInit or
    // FindNext is not an error code.
    self.SetLastResult(started ? -1 : 0);
    return started;
  }

  static void FindInit(Self& self, std::span<Variant> a, Variant& result) {
    result = Variant::Bool(FindInitQueryLocal(self, Ansi(a[0]), ""));
  }
  static void FindInitQuery(Self& self, std::span<Variant> a, Variant& result) {
    result = Variant::Bool(FindInitQueryLocal(self, Ansi(a[0]), Ansi(a[1])));
  }

  static void FindNext(Self& self, std::span<Variant>, Variant& result) {
    if (self.IsBound()) {
      result = self.CallRemoteMember(kAccountObjectMembers[17 - 7], {});
      PullRecord(self);
      return;
    }
    const bool found = APINextUser(self.enumHandle_, self.record_, kAccountRecordSize) != 0;
    if (found) {
      int32_t index = -1;
      std::string domain;
      // The position makes a following Save or Delete act on this very account without a lookup by
      // alias. If it cannot be read, the index and domain keep their earlier values.
      if (GetUserEnumPosition(self.enumHandle_, index, domain)) {
        self.accountIndex_ = index;
        self.domain_ = domain;
      }
      // The record came from an existing account, so Save must overwrite it rather than add it
      // again.
      self.isNew_ = false;
    }
    self.SetLastResult(found ? -1 : 0);
    result = Variant::Bool(found);
  }

  // ---- Binding

  static void GetTokenHandle(Self& self, std::span<Variant>, Variant& result) {
    result = Variant::Int(self.TokenHandle());
  }
  static void PutTokenHandle(Self& self, std::span<Variant> a, Variant&) { self.BindToken(a[0].intValue()); }
};

namespace {

using AccountObjectHandler = void (*)(TAccountObject&, std::span<Variant>, Variant&);

// The local action of each slot, and whether the handler makes its own
// remote calls (the others forward the member as it is when bound).
struct TAccountObjectSlotAction {
  AccountObjectHandler handler;
  // Handlers marked false do not look at IsBound themselves; marking one true without giving it a
  // remote branch would make it act on the local copy while bound.
  bool ownRemoteBranch;
};

using AccountImpl = TAccountObject::Impl;

// Rows pair with kAccountObjectMembers by position alone, so a new member needs a row at the same
// place in both. LastErr is marked true though it has a remote name, so it answers this object's
// own last result.
constexpr TAccountObjectSlotAction kAccountObjectSlotActions[] = {
    {AccountImpl::LastErr, true},               // 7
    {AccountImpl::Domain, false},               // 8
    {AccountImpl::New, true},                   // 9
    {AccountImpl::Open, true},                  // 10
    {AccountImpl::Save, true},                  // 11
    {AccountImpl::Delete, false},               // 12
    {AccountImpl::SetProperty, true},           // 13
    {AccountImpl::GetProperty, true},           // 14
    {AccountImpl::AuthenticateUser, false},     // 15
    {AccountImpl::FindInit, false},             // 16
    {AccountImpl::FindNext, true},              // 17
    {AccountImpl::FindDone, false},             // 18
    {AccountImpl::CanCreateMailbox, false},     // 19
    {AccountImpl::FindInitQuery, false},        // 20
    {AccountImpl::EmailAddress, false},         // 21
    {AccountImpl::AuthenticateUserHash, false}, // 22
    {AccountImpl::ValidateUser, false},         // 23
    {AccountImpl::GetUserGroups, false},        // 24
    {AccountImpl::GetTokenHandle, true},        // 25
    {AccountImpl::PutTokenHandle, true},        // 26
    {AccountImpl::ApplyTemplate, false},        // 27
    {AccountImpl::ValidateData, false},         // 28
    {AccountImpl::GetProperties, true},         // 29
};
static_assert(std::size(kAccountObjectSlotActions) == std::size(kAccountObjectMembers));

// Checks at compile time that a member without a remote name is marked true, as slots 25, 26 and
// 29 are. This keeps the table honest about which members InvokeMember can forward.
constexpr bool AccountObjectLocalMembersHandled() {
  for (size_t i = 0; i < std::size(kAccountObjectMembers); ++i)
    if (!kAccountObjectMembers[i].remoteName && !kAccountObjectSlotActions[i].ownRemoteBranch) return false;
  return true;
}
static_assert(AccountObjectLocalMembersHandled());

}  // namespace

const platform::InterfaceInfo kIAccountObjectInfo{"IAccountObject", kIAccountObjectIid,
                                                  "Dispatch interface for AccountObject Object",
                                                  kAccountObjectMembers};

const platform::ClassInfo kAccountObjectClassInfo{kAccountObjectClsid,  "AccountObject", "Account Object",
                                                  kAccountObjectProgId, "1.0",           kTolvaneServerLibId,
                                                  "Free"};

platform::AutoObject* CreateAccountObject() { return new TAccountObject(); }

// Reset reads enumHandle_ before clearing it, so that field must already hold 0 when this body
// runs.
TAccountObject::TAccountObject() : TAdminObject(kIAccountObjectInfo, kAccountObjectProgId) { Impl::Reset(*this); }

// Unbound first (the remote "Free"), then the open enumeration closed.
TAccountObject::~TAccountObject() {
  // Unbinding may throw, and an exception leaving a destructor ends the process. CloseEnumeration
  // stands after the try block so that it runs even if unbinding failed.
  try {
    if (IsBound()) BindToken(0);
  } catch (...) {
  }
  Impl::CloseEnumeration(*this);
}

// Reads straight from the local record even when the object is bound, without the server-side test
// that GetPropertyValue makes.
Variant TAccountObject::LocalGetProperty(const Variant& command) {
  return Impl::LocalGet(*this, ResolveAPIVariableOrRaise(CommandOf(command), TAPIValueType::None));
}

void TAccountObject::InvokeMember(const platform::MemberInfo& member, std::span<Variant> args, Variant& result) {
  const size_t index = size_t(member.slot - 7);
  // The subtraction result is unsigned, so one test covers both ends: slot 30 gives 23, and slot 6
  // wraps to a huge number; both are refused.
  if (index >= std::size(kAccountObjectSlotActions))
    throw platform::AutomationError(platform::DISP_E_MEMBERNOTFOUND, "");
  const TAccountObjectSlotAction& action = kAccountObjectSlotActions[index];
  // A bound object forwards the member unchanged and skips its handler, so the local copy is not
  // touched by that handler. Otherwise the handler runs, and the ones marked true decide for
  // themselves whether to call the remote server.
  if (!action.ownRemoteBranch && member.remoteName && IsBound()) {
    result = CallRemoteMember(member, args);
    return;
  }
  action.handler(*this, args, result);
}
