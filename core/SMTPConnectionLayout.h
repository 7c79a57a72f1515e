// The byte layout of the message context record (kSMTPConnectionSize
// bytes): every field that a message carries through delivery and the
// filter stages. Bytes 835 to 4565 are stored raw in the incoming-queue
// envelope, so their layout is a file format; the rest lives in memory
// only. Bytes 815 to 834 stood for references (the session socket, the
// loop-guard list and three managed texts and arrays): here they stay zero
// and the record's owner (delivery's TSMTPConnection) holds those as typed
// members.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/MessageFilePath.h"
#include "core/NeighbourHooks.h"
#include "platform/Record.h"

struct TSMTPConnectionLayout {
  using SS = platform::ShortStringField;
  // The message file: read and set only as a TMessageFilePath.
  static constexpr TMessageFileField kMessageFile{0, 255};
  // 0 idle; 3 the message file is a temporary file owned by the record;
  // 4 recipients set, ready for recipient processing.
  static constexpr platform::ByteField kState{256};
  // Non-zero: the file starts with queue-file envelope lines.
  static constexpr platform::Int32Field kEnvelopeLines{257};
  static constexpr platform::BytesField kReserved261{261, 2};
  static constexpr platform::ByteField kAntivirusBits{263};
  static constexpr SS kVirusName{264, 63};
  static constexpr platform::UInt16Field kCurrentRecipient{328};
  static constexpr SS kCurrentRcptAddress{330, 127};
  static constexpr platform::BoolField kCollected{458};
  static constexpr SS kPeerAddress{459, 63};
  static constexpr SS kDsnEnvelopeId{523, 127};
  static constexpr SS kDsnReturn{651, 31};
  static constexpr platform::BoolField kKeep{683};
  static constexpr platform::BytesField kReserved684{684, 131};
  static constexpr platform::BytesField kReferences{815, 20};  // always zero
  // The stored range (to the envelope file) starts here. Its first byte,
  // which the record leaves unused, is the incoming queue's: 0 for a new
  // entry; for an entry put back after a failed delivery, the tries that
  // failed (low 7 bits) and kQueueTriesStagesRan.
  static constexpr platform::ByteField kQueueTries{835};
  static constexpr uint8_t kQueueTriesCount = 0x7F;
  // The filter stages and the message's own delivery steps ran on an
  // earlier try: the entry goes to its recipients only.
  static constexpr uint8_t kQueueTriesStagesRan = 0x80;
  // The queue file's relay host; the antispam stage keeps the HELO name here.
  static constexpr SS kRelayHost{836, 63};
  static constexpr SS kSender{900, 255};
  static constexpr platform::BoolField kAuthenticated{1156};
  static constexpr platform::BoolField kTLS{1157};
  static constexpr platform::BoolField kSenderAccountLoaded{1158};
  static constexpr platform::BoolField kSenderDomainLocal{1159};
  static constexpr platform::BoolField kTrusted{1160};
  static constexpr platform::ByteField kReserved1161{1161};
  static constexpr platform::BytesField kSenderAccount{1162, kUserSettingsSize};
  static constexpr platform::Int32Field kMessageSize{4010};
  static constexpr platform::BytesField kReserved4014{4014, 4};
  static constexpr platform::BoolField kESMTP{4018};
  static constexpr platform::BoolField kDiscard{4019};
  static constexpr platform::BoolField kRelay{4020};
  static constexpr platform::Int32Field kQueueFlags{4021};
  static constexpr platform::BytesField kReserved4025{4025, 64};
  static constexpr SS kMessageId{4089, 31};
  static constexpr platform::BoolField kGenuine{4121};
  static constexpr platform::BoolField kSpam{4122};
  static constexpr platform::Int32Field kBayesResult{4123};
  static constexpr platform::Int32Field kSpamScore{4127};
  static constexpr platform::UInt32Field kTestDetails{4131};
  static constexpr platform::UInt16Field kReasonBits{4135};
  static constexpr platform::UInt16Field kBypassBits{4137};
  static constexpr platform::UInt16Field kSpamAction{4139};
  static constexpr platform::BoolField kListMessage{4141};
  static constexpr SS kListFile{4142, 127};
  static constexpr platform::UInt16Field kRecipientCount{4270};
  static constexpr platform::UInt16Field kDepth{4272};
  static constexpr SS kOriginalMessageId{4274, 31};
  static constexpr SS kSenderArchive{4306, 255};
  static constexpr platform::Int32Field kRulesScore{4562};
  static constexpr platform::ByteField kReserved4566{4566};

  // The bytes of the incoming-queue envelope.
  static constexpr size_t kStoredFirst = 835;
  static constexpr size_t kStoredSize = 3731;
  // Within the sender-account copy: the bytes of a user's password, which
  // the copy never holds.
  static constexpr size_t kSenderPasswordFirst = 772;
  static constexpr size_t kSenderPasswordEnd = 900;
};

// Per-recipient verdicts.
enum TRecipientVerdict : uint8_t {
  rvNone = 0,
  rvDrop = 1,     // a rule, challenge-response or antispam decision
  rvSpam = 2,
  rvGenuine = 3,  // a bypass
  rvHeld = 4,     // challenge-response waits for the sender
};

// Reason bits (kReasonBits).
constexpr uint16_t kReasonSpamAssassin = 0x0001;
constexpr uint16_t kReasonBayes = 0x0002;
constexpr uint16_t kReasonBody = 0x0004;
constexpr uint16_t kReasonCharset = 0x0008;
constexpr uint16_t kReasonStaticFilter = 0x0010;
constexpr uint16_t kReasonContentFilter = 0x0020;
constexpr uint16_t kReasonAntiSpam = 0x0040;
constexpr uint16_t kReasonRules = 0x0080;
constexpr uint16_t kReasonAntiVirus = 0x0100;
constexpr uint16_t kReasonBypass = 0x0200;
constexpr uint16_t kReasonHash = 0x0400;
constexpr uint16_t kReasonQuarantine = 0x0800;
constexpr uint16_t kReasonSender = 0x1000;
constexpr uint16_t kReasonBlacklist = 0x2000;
constexpr uint16_t kReasonQuillon = 0x4000;

// Spam actions (kSpamAction).
constexpr uint16_t kSpamActionNone = 0;
constexpr uint16_t kSpamActionSpam = 1;
constexpr uint16_t kSpamActionQuarantine = 2;
constexpr uint16_t kSpamActionRefuse = 3;
constexpr uint16_t kSpamActionHeld = 4;  // logged as "QUARANTINE"

// Bypass bit of an all-genuine recipient list ("W").
constexpr uint16_t kBypassAllGenuine = 0x2;

namespace smtp_layout_detail {
using L = TSMTPConnectionLayout;
static_assert(platform::AllFitIn<kSMTPConnectionSize, L::kMessageFile, L::kRulesScore, L::kReserved4566>);
static_assert(platform::Contiguous<
              L::kMessageFile, L::kState, L::kEnvelopeLines, L::kReserved261, L::kAntivirusBits, L::kVirusName,
              L::kCurrentRecipient, L::kCurrentRcptAddress, L::kCollected, L::kPeerAddress, L::kDsnEnvelopeId,
              L::kDsnReturn, L::kKeep, L::kReserved684, L::kReferences, L::kQueueTries, L::kRelayHost, L::kSender,
              L::kAuthenticated, L::kTLS, L::kSenderAccountLoaded, L::kSenderDomainLocal, L::kTrusted,
              L::kReserved1161, L::kSenderAccount, L::kMessageSize, L::kReserved4014, L::kESMTP, L::kDiscard,
              L::kRelay, L::kQueueFlags, L::kReserved4025, L::kMessageId, L::kGenuine, L::kSpam, L::kBayesResult,
              L::kSpamScore, L::kTestDetails, L::kReasonBits, L::kBypassBits, L::kSpamAction, L::kListMessage,
              L::kListFile, L::kRecipientCount, L::kDepth, L::kOriginalMessageId, L::kSenderArchive,
              L::kRulesScore, L::kReserved4566>());
static_assert(L::kReserved4566.offset + 1 == kSMTPConnectionSize);
static_assert(L::kStoredFirst + L::kStoredSize == L::kReserved4566.offset);
}  // namespace smtp_layout_detail
