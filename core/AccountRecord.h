// The account record: TUserSettings, the one 2848-byte record of every
// account type (user, mailing list, executable, notification, static route,
// catalog, list server, group), and the routines that work on one record or
// on account names without reaching the account store.
//
// The file is divided into:
//  - the record: account types, the common part (bytes 0-515) and one set of
//    field descriptors per type for bytes 516-2847, each set checked at
//    compile time to tile the type's area exactly;
//  - the descriptor table that tests and tools walk;
//  - names and addresses (sub-addresses, login forms, alias lists, name
//    characters, display names, the forwarding self-loop test);
//  - mailbox folders;
//  - defaults of a new record, the password as shown, password expiry.
//
// Records are byte images read and written only through the descriptors
// (platform/Record.h). A string field holds a length byte and its capacity;
// bytes past the length are kept as they are by every routine here.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/NeighbourHooks.h"
#include "platform/Record.h"

// ---------------------------------------------------------------------------
// Account types (byte 0)

constexpr uint8_t kAccountUser = 0;
constexpr uint8_t kAccountList = 1;          // with byte 1030 set: a list server
constexpr uint8_t kAccountExecutable = 2;
constexpr uint8_t kAccountNotification = 3;
constexpr uint8_t kAccountRoute = 4;         // static route
constexpr uint8_t kAccountCatalog = 5;
constexpr uint8_t kAccountListServer = 6;    // as AddUser hands it in
constexpr uint8_t kAccountGroup = 7;
constexpr uint8_t kAccountTypeCount = 8;

// The byte where the type-dependent area begins.
constexpr size_t kAccountTypeAreaOffset = 516;

// ---------------------------------------------------------------------------
// The record

struct TUserSettings {
  std::array<uint8_t, kUserSettingsSize> bytes{};

  // ---- Common part (all types). The comment gives the setting identifiers.
  static constexpr platform::ByteField kType{0};                 // 0
  static constexpr platform::BytesField kUnused1{1, 1};
  static constexpr platform::UInt16Field kRulesNumber{2};        // 1; 0 = no rules
  static constexpr platform::ShortStringField kNameText{4, 254};  // 2 (name), 5 (comment): "name;comment"
  static constexpr platform::ByteField kFlags{259};              // bits below
  static constexpr platform::ShortStringField kAliases{260, 255};  // 3; 79, 85: ";" list, first = primary

  // Bits of byte 259. Bit 1 and bit 2 mean one thing for users and another
  // for the other types; the identifiers read them inverted (true = clear).
  static constexpr platform::FlagField kFlagAntivirus{259, 0};       // 4: service kind 11, set = included
  static constexpr platform::FlagField kFlagExcludedKind8{259, 1};   // 9 inv: users, service kind 8
  static constexpr platform::FlagField kFlagAntispamOff{259, 1};     // 78 inv: other types
  static constexpr platform::FlagField kFlagExcludedKind10{259, 2};  // 10 inv: users, service kind 10
  static constexpr platform::FlagField kFlagChallengeOff{259, 2};    // 86 inv: other types

  // ---- User account (type 0)
  struct User {
    static constexpr platform::ShortStringField kMailbox{516, 127};       // 16: login name without domain
    static constexpr platform::ByteField kState{644};                    // 17: 0 active
    static constexpr platform::BoolField kExpires{645};                  // 18
    static constexpr platform::BytesField kUnused646{646, 2};
    static constexpr platform::DoubleField kExpiryDate{648};             // 19: day count
    static constexpr platform::BoolField kEnvelopeToHeader{656};         // 60
    static constexpr platform::BytesField kUnused657{657, 1};
    static constexpr platform::BoolField kSwitch658{658};                // 22
    static constexpr platform::BytesField kUnused659{659, 1};
    static constexpr platform::UInt16Field kNumber660{660};              // 23
    static constexpr platform::UInt16Field kInactivityDays{662};         // 65: 0 = none
    static constexpr platform::ByteField kAuthMode{664};                 // 24: 0 own, 1 NT, 2 LDAP, 3 none
    static constexpr platform::ByteField kMailboxType{665};              // 25: 0 POP3, 1 both, 2 IMAP
    static constexpr platform::ShortStringField kSharedMailbox{666, 91};  // 26
    static constexpr platform::BytesField kUnused758{758, 2};
    static constexpr platform::Int32Field kMaxMessageSize{760};          // 27: KB, 0 none
    static constexpr platform::BoolField kTrainsSpamIndex{764};          // 63
    static constexpr platform::BoolField kHideFromAllUsers{765};         // 59
    static constexpr platform::ByteField kSpamPurge{766};                // 64; 227: 0 server, 1 never
    static constexpr platform::ByteField kNumber767{767};                // 67
    static constexpr platform::BytesField kUnused768{768, 1};
    static constexpr platform::BoolField kStoreWithEnvelope{769};        // 30
    static constexpr platform::BoolField kSwitch770{770};                // 31
    static constexpr platform::BoolField kNoMailboxStore{771};           // 32
    static constexpr platform::ShortStringField kPassword{772, 127};     // 33
    static constexpr platform::ShortStringField kExternalAuth{900, 116};  // 34: items joined by "|"
    static constexpr platform::BytesField kUnused1017{1017, 1};
    static constexpr platform::UInt16Field kSendLimitHigh{1018};         // 58, high 16 bits
    static constexpr platform::BytesField kUnused1020{1020, 2};
    static constexpr platform::BoolField kDomainAdmin{1022};             // 36
    static constexpr platform::BytesField kUnused1023{1023, 1};
    static constexpr platform::UInt16Field kSendLimitLow{1024};          // 58, low 16 bits
    static constexpr platform::UInt16Field kSendLimit2{1026};            // 57
    static constexpr platform::ShortStringField kMailboxPath{1028, 127};  // 37; 28 reads the full path
    static constexpr platform::ShortStringField kNotifyAddresses{1156, 127};  // 77
    static constexpr platform::BoolField kServerAdmin{1284};             // 38
    static constexpr platform::BoolField kQuotaOn{1285};                 // 39
    static constexpr platform::BytesField kUnused1286{1286, 2};
    static constexpr platform::Int32Field kQuota{1288};                  // 40: KB
    static constexpr platform::BoolField kResponderOwnAliases{1292};     // 62
    static constexpr platform::ByteField kResponder{1293};               // 42 (bits 0-1), 66 (bits 2-7)
    static constexpr platform::ByteField kServiceFlags{1294};            // bits below
    static constexpr platform::BoolField kRedirect{1295};                // 44
    static constexpr platform::ShortStringField kForwardTo{1296, 255};   // 45
    static constexpr platform::ShortStringField kResponderText{1552, 127};  // 46, 68, 76: "text;start-end"
    static constexpr platform::ShortStringField kText1680{1680, 63};     // 61
    static constexpr platform::BytesField kUnused1744{1744, 64};
    static constexpr platform::ShortStringField kCopyTo{1808, 127};      // 47
    static constexpr platform::ShortStringField kSentCopyTo{1936, 127};  // 48
    static constexpr platform::ShortStringField kText2064{2064, 255};    // 49
    static constexpr platform::BoolField kSwitch2320{2320};              // 50
    static constexpr platform::BytesField kUnused2321{2321, 3};
    static constexpr platform::Int32Field kNumber2324{2324};             // 51
    static constexpr platform::BoolField kSwitch2328{2328};              // 52
    static constexpr platform::BytesField kUnused2329{2329, 3};
    static constexpr platform::Int32Field kNumber2332{2332};             // 53
    static constexpr platform::ShortStringField kText2336{2336, 255};    // 54
    static constexpr platform::ShortStringField kRedirectAddress{2592, 127};  // 55
    static constexpr platform::BytesField kUnused2720{2720, 128};

    // Byte 1293: autoresponder mode in bits 0-1, a count in bits 2-7.
    static constexpr uint8_t kResponderModeMask = 0x03;
    static constexpr unsigned kResponderCountShift = 2;

    // Bits of byte 1294: bit 0 plain, the others off bits (the identifiers
    // read them inverted: true = clear = allowed / on).
    static constexpr platform::FlagField kFlag1294{1294, 0};          // 43
    static constexpr platform::FlagField kDenyKind0{1294, 1};         // 69 inv
    static constexpr platform::FlagField kDenyPopImap{1294, 2};       // 70 inv: service kinds 1 and 2
    static constexpr platform::FlagField kExcludedKind3{1294, 3};     // 74 inv
    static constexpr platform::FlagField kDenyKind4{1294, 4};         // 71 inv
    static constexpr platform::FlagField kAntispamOff{1294, 5};       // 72 inv
    static constexpr platform::FlagField kExcludedGroupware{1294, 6};  // 75 inv: service kind 5
    static constexpr platform::FlagField kChallengeOff{1294, 7};      // 73 inv
  };

  // ---- Executable account (type 2)
  struct Executable {
    static constexpr platform::ShortStringField kProgram{516, 255};         // 80: program, library or URL
    static constexpr platform::ShortStringField kArguments{772, 255};       // 81
    static constexpr platform::ShortStringField kForwardTo{1028, 255};      // 82
    static constexpr platform::ByteField kRunKind{1284};                    // 83: 0 program, 1/2 library, 3 URL
    static constexpr platform::ShortStringField kSubjectTrigger{1285, 255};  // 84
    static constexpr platform::BytesField kUnused1541{1541, 1307};
  };

  // ---- Mailing list (type 1), list server (type 1 with byte 1030, or 6),
  // group (type 7)
  struct List {
    static constexpr platform::ShortStringField kModerator{516, 255};      // 112
    static constexpr platform::BoolField kCopyToModerator{772};            // 113
    static constexpr platform::ByteField kDigest{773};                     // 114
    static constexpr platform::ShortStringField kMemberFile{774, 255};     // 115, 150; 149, 156
    static constexpr platform::BoolField kListServer{1030};                // 116
    static constexpr platform::BoolField kSenderReceivesOwn{1031};         // 117
    static constexpr platform::ShortStringField kPaths{1032, 255};         // 118, 151: "path;path"
    static constexpr platform::ByteField kMemberSource{1288};              // 119: 0 member file
    static constexpr platform::ShortStringField kHeaderFile{1289, 255};    // 120
    static constexpr platform::ShortStringField kFooterFile{1545, 255};    // 121
    static constexpr platform::BoolField kModerated{1801};                 // 122 (with 2460)
    static constexpr platform::ShortStringField kModerationPassword{1802, 127};  // 123
    static constexpr platform::BoolField kSwitch1930{1930};                // 124
    static constexpr platform::BoolField kLimitSize{1931};                 // 125
    static constexpr platform::Int32Field kMaxSize{1932};                  // 126: KB
    static constexpr platform::ByteField kFixedSenderMode{1936};           // 127
    static constexpr platform::ShortStringField kFixedSender{1937, 127};   // 128: "a|b"
    static constexpr platform::ShortStringField kHelpFiles{2065, 255};     // 129: "help;report"
    static constexpr platform::BoolField kMembersOnly{2321};               // 130
    static constexpr platform::ByteField kOriginalSenderHeader{2322};      // 131
    static constexpr platform::ByteField kSwapSenderHeaders{2323};         // 132
    static constexpr platform::ShortStringField kSubjectAndHeaders{2324, 127};  // 133, 152
    static constexpr platform::BoolField kFreeSubscribe{2452};             // 134
    static constexpr platform::BoolField kFreeUnsubscribe{2453};           // 135
    static constexpr platform::BoolField kFreeLists{2454};                 // 136
    static constexpr platform::BoolField kFreeWhich{2455};                 // 137
    static constexpr platform::BoolField kFreeRecipients{2456};            // 138
    static constexpr platform::BoolField kCommandInSubject{2457};          // 139
    static constexpr platform::ByteField kEnvelopeSender{2458};            // 140
    static constexpr platform::BoolField kPersonalCopies{2459};            // 141
    static constexpr platform::BoolField kHoldMessages{2460};              // 122 (with 1801)
    static constexpr platform::ByteField kFlags2461{2461};                 // bits below
    static constexpr platform::BoolField kRemoveDeadMembers{2462};         // 144
    static constexpr platform::ByteField kDefaultMemberFlags{2463};        // 155
    static constexpr platform::Int32Field kMembersPerMinute{2464};         // 145
    static constexpr platform::ByteField kListServerFlags{2468};           // bits below
    static constexpr platform::ByteField kGroupFlags{2469};                // bits below
    static constexpr platform::ByteField kCharacter{2470};                 // 158
    static constexpr platform::Int32Field kMaxMembers{2471};               // 159
    static constexpr platform::BytesField kUnused2475{2475, 373};

    static constexpr platform::FlagField kOption2461A{2461, 0};        // 143
    static constexpr platform::FlagField kOption2461B{2461, 1};        // 153
    static constexpr platform::FlagField kMemberVariables{2468, 0};    // 146
    static constexpr platform::FlagField kRefuseBlacklist{2468, 1};    // 148 inv
    static constexpr platform::FlagField kRefuseWhitelist{2468, 2};    // 147 inv
    static constexpr platform::FlagField kRefuseVacation{2468, 3};     // 154 inv
    static constexpr platform::FlagField kGroupwareMirror{2469, 0};    // 157
    static constexpr platform::FlagField kSyncContacts{2469, 1};       // 256
    static constexpr platform::FlagField kStoreInMailbox{2469, 2};     // 257
  };

  // ---- Notification account (type 3)
  struct Notification {
    static constexpr platform::ShortStringField kTarget{516, 255};       // 160
    static constexpr platform::BoolField kShortForm{772};                // 161
    static constexpr platform::BytesField kUnused773{773, 3};
    static constexpr platform::Int32Field kBodyChars{776};               // 162
    static constexpr platform::BoolField kIncludeTo{780};                // 163
    static constexpr platform::BoolField kIncludeFrom{781};              // 164
    static constexpr platform::BoolField kIncludeSubject{782};           // 165
    static constexpr platform::BoolField kIncludeBody{783};              // 166
    static constexpr platform::BoolField kIncludeDate{784};              // 167
    static constexpr platform::ByteField kConditionMode{785};            // 179
    static constexpr platform::BoolField kNotifyWhenTrue{786};           // 168
    static constexpr platform::BytesField kCondition{787, 257};          // kind byte and data, no id
    static constexpr platform::BytesField kUnused1044{1044, 1};
    static constexpr platform::ShortStringField kForwardTo{1045, 255};   // 169
    static constexpr platform::BytesField kUnused1301{1301, 1};
    static constexpr platform::ByteField kSenderMode{1302};              // 171
    static constexpr platform::ByteField kMaxParts{1303};                // 172
    static constexpr platform::ShortStringField kFilterFile{1304, 255};  // 173
    static constexpr platform::ShortStringField kSubject{1560, 255};     // 175
    static constexpr platform::ShortStringField kBodyPrefix{1816, 255};  // 176
    static constexpr platform::ShortStringField kContentFile{2072, 255};  // 177
    static constexpr platform::ShortStringField kFrom{2328, 255};        // 178
    static constexpr platform::BoolField kInstantMessage{2584};          // 174
    static constexpr platform::BytesField kUnused2585{2585, 263};
  };

  // ---- Static route (type 4)
  struct Route {
    static constexpr platform::ByteField kMode{516};                         // 192
    static constexpr platform::ShortStringField kTarget{517, 255};           // 193
    static constexpr platform::ShortStringField kFilterFile{773, 255};       // 194
    static constexpr platform::ByteField kConditionMode{1029};               // 195
    static constexpr platform::ShortStringField kExternalFilter{1030, 255};  // 196
    static constexpr platform::BoolField kKeepRecipients{1286};              // 197
    static constexpr platform::ShortStringField kCopyTo{1287, 255};          // 198
    static constexpr platform::ByteField kExternalFilterKind{1543};          // 199
    static constexpr platform::BytesField kUnused1544{1544, 1304};
  };

  // ---- Catalog (type 5)
  struct Catalog {
    static constexpr platform::ShortStringField kDefinitionFile{516, 255};  // 213
    static constexpr platform::ByteField kSenderMode{772};                  // 212
    static constexpr platform::BoolField kAllowGet{773};                    // 210
    static constexpr platform::BoolField kAllowDir{774};                    // 211
    static constexpr platform::BoolField kCommandInSubject{775};            // 209
    static constexpr platform::ShortStringField kPassword{776, 127};        // 208
    static constexpr platform::BoolField kAllowSendTo{904};                 // 214
    static constexpr platform::BytesField kUnused905{905, 1943};
  };
};

static_assert(sizeof(TUserSettings) == kUserSettingsSize && kUserSettingsSize == 2848);

// Each part tiles its bytes: the common part 0-515, every type's area
// 516-2847.
namespace account_layout {
using S = TUserSettings;
using U = TUserSettings::User;
using E = TUserSettings::Executable;
using L = TUserSettings::List;
using N = TUserSettings::Notification;
using R = TUserSettings::Route;
using C = TUserSettings::Catalog;
constexpr size_t kEnd = kUserSettingsSize;

static_assert(platform::Contiguous<S::kType, S::kUnused1, S::kRulesNumber, S::kNameText, S::kFlags, S::kAliases>() &&
              S::kType.offset == 0 && platform::EndOf(S::kAliases) == kAccountTypeAreaOffset);
static_assert(platform::AllFitIn<kEnd, S::kFlagAntivirus, S::kFlagExcludedKind8, S::kFlagAntispamOff,
                                 S::kFlagExcludedKind10, S::kFlagChallengeOff>);

static_assert(platform::Contiguous<U::kMailbox, U::kState, U::kExpires, U::kUnused646, U::kExpiryDate,
                                   U::kEnvelopeToHeader, U::kUnused657, U::kSwitch658, U::kUnused659,
                                   U::kNumber660, U::kInactivityDays, U::kAuthMode, U::kMailboxType,
                                   U::kSharedMailbox, U::kUnused758, U::kMaxMessageSize, U::kTrainsSpamIndex,
                                   U::kHideFromAllUsers, U::kSpamPurge, U::kNumber767, U::kUnused768,
                                   U::kStoreWithEnvelope, U::kSwitch770, U::kNoMailboxStore, U::kPassword,
                                   U::kExternalAuth, U::kUnused1017, U::kSendLimitHigh, U::kUnused1020,
                                   U::kDomainAdmin, U::kUnused1023, U::kSendLimitLow, U::kSendLimit2,
                                   U::kMailboxPath, U::kNotifyAddresses, U::kServerAdmin, U::kQuotaOn,
                                   U::kUnused1286, U::kQuota, U::kResponderOwnAliases, U::kResponder,
                                   U::kServiceFlags, U::kRedirect, U::kForwardTo, U::kResponderText,
                                   U::kText1680, U::kUnused1744, U::kCopyTo, U::kSentCopyTo, U::kText2064,
                                   U::kSwitch2320, U::kUnused2321, U::kNumber2324, U::kSwitch2328,
                                   U::kUnused2329, U::kNumber2332, U::kText2336, U::kRedirectAddress,
                                   U::kUnused2720>() &&
              U::kMailbox.offset == kAccountTypeAreaOffset && platform::EndOf(U::kUnused2720) == kEnd);
static_assert(platform::AllFitIn<kEnd, U::kFlag1294, U::kDenyKind0, U::kDenyPopImap, U::kExcludedKind3,
                                 U::kDenyKind4, U::kAntispamOff, U::kExcludedGroupware, U::kChallengeOff> &&
              U::kFlag1294.offset == U::kServiceFlags.offset && U::kChallengeOff.offset == U::kServiceFlags.offset);
static_assert(U::kPassword.offset == 772 && U::kMailboxPath.offset == 1028 && U::kForwardTo.offset == 1296 &&
              U::kResponderText.offset == 1552 && U::kRedirectAddress.offset == 2592 &&
              U::kExpiryDate.offset == 648 && U::kQuota.offset == 1288);

static_assert(platform::Contiguous<E::kProgram, E::kArguments, E::kForwardTo, E::kRunKind, E::kSubjectTrigger,
                                   E::kUnused1541>() &&
              E::kProgram.offset == kAccountTypeAreaOffset && platform::EndOf(E::kUnused1541) == kEnd);

static_assert(platform::Contiguous<L::kModerator, L::kCopyToModerator, L::kDigest, L::kMemberFile, L::kListServer,
                                   L::kSenderReceivesOwn, L::kPaths, L::kMemberSource, L::kHeaderFile,
                                   L::kFooterFile, L::kModerated, L::kModerationPassword, L::kSwitch1930,
                                   L::kLimitSize, L::kMaxSize, L::kFixedSenderMode, L::kFixedSender,
                                   L::kHelpFiles, L::kMembersOnly, L::kOriginalSenderHeader,
                                   L::kSwapSenderHeaders, L::kSubjectAndHeaders, L::kFreeSubscribe,
                                   L::kFreeUnsubscribe, L::kFreeLists, L::kFreeWhich, L::kFreeRecipients,
                                   L::kCommandInSubject, L::kEnvelopeSender, L::kPersonalCopies,
                                   L::kHoldMessages, L::kFlags2461, L::kRemoveDeadMembers,
                                   L::kDefaultMemberFlags, L::kMembersPerMinute, L::kListServerFlags,
                                   L::kGroupFlags, L::kCharacter, L::kMaxMembers, L::kUnused2475>() &&
              L::kModerator.offset == kAccountTypeAreaOffset && platform::EndOf(L::kUnused2475) == kEnd);
static_assert(platform::AllFitIn<kEnd, L::kOption2461A, L::kOption2461B, L::kMemberVariables, L::kRefuseBlacklist,
                                 L::kRefuseWhitelist, L::kRefuseVacation, L::kGroupwareMirror, L::kSyncContacts,
                                 L::kStoreInMailbox>);
static_assert(L::kListServer.offset == 1030 && L::kHoldMessages.offset == 2460 && L::kMaxMembers.offset == 2471);

static_assert(platform::Contiguous<N::kTarget, N::kShortForm, N::kUnused773, N::kBodyChars, N::kIncludeTo,
                                   N::kIncludeFrom, N::kIncludeSubject, N::kIncludeBody, N::kIncludeDate,
                                   N::kConditionMode, N::kNotifyWhenTrue, N::kCondition, N::kUnused1044,
                                   N::kForwardTo, N::kUnused1301, N::kSenderMode, N::kMaxParts, N::kFilterFile,
                                   N::kSubject, N::kBodyPrefix, N::kContentFile, N::kFrom, N::kInstantMessage,
                                   N::kUnused2585>() &&
              N::kTarget.offset == kAccountTypeAreaOffset && platform::EndOf(N::kUnused2585) == kEnd);

static_assert(platform::Contiguous<R::kMode, R::kTarget, R::kFilterFile, R::kConditionMode, R::kExternalFilter,
                                   R::kKeepRecipients, R::kCopyTo, R::kExternalFilterKind, R::kUnused1544>() &&
              R::kMode.offset == kAccountTypeAreaOffset && platform::EndOf(R::kUnused1544) == kEnd);

static_assert(platform::Contiguous<C::kDefinitionFile, C::kSenderMode, C::kAllowGet, C::kAllowDir,
                                   C::kCommandInSubject, C::kPassword, C::kAllowSendTo, C::kUnused905>() &&
              C::kDefinitionFile.offset == kAccountTypeAreaOffset && platform::EndOf(C::kUnused905) == kEnd);
}  // namespace account_layout

using TAccountRecordSpan = std::span<uint8_t, kUserSettingsSize>;
using TAccountRecordView = std::span<const uint8_t, kUserSettingsSize>;

// Writes a string field of an account record: the length byte and the value
// cut to the capacity. Unlike ShortStringField::Set, the bytes past the new
// length keep what they held, as every writer of account records does.
// False (nothing written) when the field does not fit the record.
bool SetAccountText(platform::RecordSpan rec, const platform::ShortStringField& field, std::string_view value);

// ---------------------------------------------------------------------------
// The descriptor table: every descriptor above as data, for tests and tools.

enum class TAccountFieldKind : uint8_t { Byte, Word, Int32, Double, Bool, Flag, String, Bytes };

struct TAccountFieldRow {
  const char* area;  // "common", "user", "executable", "list", "notification", "route", "catalog"
  const char* name;  // the descriptor's name
  TAccountFieldKind kind;
  size_t offset;
  size_t size;      // bytes the field takes
  size_t capacity;  // strings: the capacity; flags: the bit; else 0
};

// Every descriptor, area by area in offset order (flags after their byte).
std::span<const TAccountFieldRow> AccountRecordFields();

// ---------------------------------------------------------------------------
// Names and addresses

// The sub-address separator: the character at settings offset 24186.
char SubAddressSeparator();

// When alias holds a double quote its first and last characters are
// removed. Then, when it holds the sub-address separator: tail (when given)
// receives everything after the first separator (untrimmed) and, unless
// keepAlias, alias becomes the trimmed text before it; true. Without the
// separator: false and nothing else changes.
bool StripSubAddress(std::string& alias, std::string* tail, bool keepAlias);

// A login without "@": every "%" becomes "@"; still without one, every "&"
// and then every "/" becomes "@".
std::string NormalizeLoginAddress(const std::string& login);

// True when every character is a digit or one of "#", "*", "+", "-" (an
// empty text is numeric).
bool IsNumericAlias(const std::string& alias);

// Splits an alias list at ";": the first item always goes to names, each
// further non-empty item to numbers when IsNumericAlias holds, else to
// names. Both are ";"-joined without a trailing ";".
void SplitAliasesAndNumbers(const std::string& aliases, std::string& names, std::string& numbers);
// names + ";" + numbers, leaving out an empty part (so no empty alias and no
// trailing ";").
std::string JoinAliasesAndNumbers(const std::string& names, const std::string& numbers);

// True when every character of name (the whole text, however long) passes:
// code at most 127; not ";", "[" or "]" unless isList; not "@" when isList;
// within 32..126 and none of blank, double quote, "(", ")", ",", ":", "<",
// ">", "\". An empty name passes.
bool IsValidAccountName(const std::string& name, bool isList);

// The name (text of offset 4 before the first ";", trimmed) split at its
// first run of blanks: givenName the first word, surname the rest. One word
// gives surname := that word, givenName empty; an empty name gives surname
// := the first alias.
void SplitDisplayName(TAccountRecordView account, std::string& surname, std::string& givenName);

// False when the account's forward-to list names the account itself: one of
// its aliases bare or as alias@domain (ASCII case folded). True when the
// list is empty, and for account types without a forward-to list. The list
// is offset 1296 for users, 1028 for executables, 1045 for notifications.
bool IsForwardingSafe(TAccountRecordView account, const std::string& domain);

// Names that would lead out of the folder they make: an alias item or the
// mailbox name with a "." or ".." component, a relative mailbox path with
// "..", and a mailbox path holding ":" (counted absolute as a drive path, it
// names no folder here: a drive prefix is refused and no folder with ":" in
// its name is made). Other absolute mailbox paths stay allowed.
bool LeavesItsFolder(TAccountRecordView account);

// ---------------------------------------------------------------------------
// Mailbox folders

// The folder of a mailbox path field: "/" becomes "\", a relative path is
// put after the mail root (settings offset 512), and the result ends in
// exactly one "\". With a non-empty first ";" item of subFolder (first 63
// characters) that item and "\" follow, else with inbox "inbox\". An empty
// (or blank) field gives an empty result: it never names the mail root.
std::string GetMailboxPath(const std::string& pathField, bool inbox, const std::string& subFolder);

// The folder of an account: a user's GetMailboxPath of its mailbox path;
// any other type's is mail root + domain + "\" + first alias + "\", the
// domain being the lower-cased domain of address (the primary domain when
// it has none). Empty when the user has no mailbox path.
std::string GetAccountMailboxFolder(TAccountRecordView account, const std::string& address);

// The path GetAccountMailboxFolder hands to GetMailboxPath: a user's mailbox
// path field, any other type's domain + "\" + first alias + "\". It needs
// no settings.
std::string GetAccountMailboxField(TAccountRecordView account, const std::string& address);

// True when folder lies inside the mail root (settings offset 512) once "."
// and ".." are resolved; compared component by component with ASCII case
// folded. An empty folder or mail root is never inside.
bool IsWithinMailRoot(const std::string& folder);

// The folder the account's side files (filter.dat, responder.dat) are kept
// in: GetAccountMailboxFolder, but empty when a folder that was made from a
// relative path or from the domain name lies outside the mail root. A
// user's absolute mailbox path is used as it stands.
std::string GetSafeAccountFolder(TAccountRecordView account, const std::string& address);

// ---------------------------------------------------------------------------
// Defaults, passwords, expiry

// The defaults of a new record by its type byte: user (mailbox type 1,
// rules number 1, a random password when the field is empty, byte 767 := 1),
// mailing list, notification, static route, catalog, list server and group;
// executables and unknown types get nothing.
void ApplyAccountTypeDefaults(TAccountRecordSpan account);

// The password as it may be shown: empty for accounts that are not users;
// "*" when passwords are hidden (settings 20848), or for administrators
// (byte 1284 or 1022) unless theirs are shown (settings 20849).
std::string GetAccountPasswordForDisplay(TAccountRecordView account);

// The password-change stamp file of the mailbox folder.
constexpr const char* kPasswordChangeFileName = "passchg.dat";

// False unless password expiry is on (settings 20850) with a day count
// (settings 20852) above 0, and the user has a mailbox folder. Without check:
// writes passchg.dat anew (empty; folder created) and answers true. With
// check: R := the date (no time) of passchg.dat's last write, or of the first
// file the folder holds when it is missing (none: false); true (expired) when
// today (local, injectable clock) is after R + days. daysLeft (when given)
// receives R + days - today.
bool CheckPasswordExpiry(TAccountRecordView account, bool check, int32_t* daysLeft = nullptr);
