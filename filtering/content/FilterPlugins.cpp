// Filter plug-ins: the keyed parameter and reply blocks and the call of the
// extended entry point. Divided into the block helpers, the score change of
// a reply, and the call with its hook entry for delivery.
#include "filtering/content/FilterPlugins.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "core/TextHelpers.h"
#include "filtering/antispam/AntispamCheck.h"
#include "foundation/StringUnit.h"

namespace {

using CL = TSMTPConnectionLayout;

constexpr uint16_t kStaticFilterReason = 0x10;
constexpr size_t kReplyTextMax = 255;

// Assembles the value byte by byte, so neither alignment nor the host's byte order matters: the
// bytes 2C 01 give 300.
uint16_t ReadLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// The entry with the key: its offset and length within the buffer; false
// when there is none or it would run past the buffer.
bool LocateEntry(uint16_t key, const uint8_t* reply, size_t size, int32_t reportedLength, size_t& at,
                 size_t& length) {
  // A zero or negative length means that the plug-in wrote nothing, and must be caught before the
  // cast to size_t turns a negative one into a huge size.
  if (!reply || reportedLength <= 0) return false;
  // Only the bytes the plug-in says it wrote are read.
  size = std::min(size, size_t(reportedLength));
  size_t offset = 0;
  // Entries lie back to back: a two-byte key, a two-byte length, then the data. For 05 00 02 00 61
  // 00, key 5 gives at = 4 and length = 2, and the next entry would start at 6. Key 0 ends the
  // search, and with duplicate keys the first one wins.
  while (offset + 1 < size && offset < kFilterReplyBufferSize - 1) {
    if (offset + 4 > size) return false;
    const uint16_t k = ReadLE16(reply + offset);
    if (k == 0) return false;
    const size_t n = ReadLE16(reply + offset + 2);
    if (offset + 4 + n > size) return false;  // runs past the buffer: ignored
    if (k == key) {
      at = offset + 4;
      length = n;
      return true;
    }
    offset += 4 + n;
  }
  return false;
}

// A decimal text with an optional sign that fits 32 bits.
bool ParseDecimal(const std::string& text, int32_t& value) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return false;
  int64_t v = 0;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
    v = v * 10 + (text[j] - '0');
    // Stopping one above INT32_MAX keeps the 64-bit sum from overflowing on long digit runs, yet
    // still lets 2147483648 through for a minus sign. The range check after the sign then refuses
    // it when positive.
    if (v > int64_t(INT32_MAX) + 1) return false;
  }
  if (text[0] == '-') v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = int32_t(v);
  return true;
}

// The parameter block of one call: with a context its session and envelope
// values, always the message path, then the end entry.
std::string BuildParameterBlock(const uint8_t* block, const uint8_t* context) {
  std::string params;
  if (context) {
    const platform::RecordView c(context, kSMTPConnectionSize);
    const std::string relay = CL::kRelayHost.Get(c);
    SetFilterPluginParam(1, NeighbourHooks().GetContextPeerAddress(context), params);
    SetFilterPluginParam(2, CL::kSender.Get(c), params);
    SetFilterPluginParam(3, NeighbourHooks().GetContextRecipients(context), params);
    SetFilterPluginParam(6, relay, params);
    SetFilterPluginParam(9, relay, params);
    // The flags are bytes (0 false, anything else true), given as they stand.
    SetFilterPluginParam(8, std::to_string(context[CL::kAuthenticated.offset]), params);
    SetFilterPluginParam(10, std::to_string(context[CL::kTrusted.offset]), params);
    SetFilterPluginParam(11, std::to_string(context[CL::kTLS.offset]), params);
  }
  const uint8_t* path = block + 2 * kFilterMessageFieldSize;
  SetFilterPluginParam(7, std::string_view(reinterpret_cast<const char*>(path),
                                           strnlen(reinterpret_cast<const char*>(path), kFilterMessageFieldSize)),
                       params);
  // The end entry still carries a length of 1 and its terminator: 00 00 01 00 00.
  SetFilterPluginParam(0, "", params);
  return params;
}

// The entry arrives as an untyped pointer and must really be a TFilterProc2, as the cast checks
// nothing.
int32_t HookCallExtendedFilterPlugin(void* entry, const uint8_t* block, uint8_t* context, std::string& reply) {
  return CallExtendedFilterPlugin(reinterpret_cast<TFilterProc2>(entry), block, context, reply);
}

void InstallFilterPluginHooks(TNeighbourHooks& hooks) {
  hooks.CallExtendedFilterPlugin = HookCallExtendedFilterPlugin;
}

const bool kFilterPluginHooksInstalled = AddNeighbourHooksInstaller(InstallFilterPluginHooks);

}  // namespace

// Appends one entry. The length counts the terminating zero, so key 7 with "a" becomes 07 00 02 00
// 61 00. Longer texts are cut to kFilterParamTextMax first, and the length is that of the cut
// text.
void SetFilterPluginParam(uint16_t key, std::string_view text, std::string& block) {
  const size_t n = std::min(text.size(), kFilterParamTextMax) + 1;
  block.push_back(char(key & 0xFF));
  block.push_back(char(key >> 8));
  block.push_back(char(n & 0xFF));
  block.push_back(char(n >> 8));
  block.append(text.substr(0, n - 1));
  block.push_back('\0');
}

std::string GetFilterPluginParam(uint16_t key, const uint8_t* reply, size_t size, int32_t reportedLength) {
  size_t at = 0, length = 0;
  if (!LocateEntry(key, reply, size, reportedLength, at, length)) return {};
  return CutTo(Trim(std::string_view(reinterpret_cast<const char*>(reply + at), length)), kReplyTextMax);
}

// Gives the data uncut and untrimmed, which a binary score needs, and tells a missing entry from
// an empty one by its result.
bool FindFilterPluginEntry(uint16_t key, const uint8_t* reply, size_t size, int32_t reportedLength,
                           std::string& raw) {
  raw.clear();
  size_t at = 0, length = 0;
  if (!LocateEntry(key, reply, size, reportedLength, at, length)) return false;
  raw.assign(reinterpret_cast<const char*>(reply + at), length);
  return true;
}

// Takes the change as decimal text or as a 32-bit little-endian number. Text is tried first, so
// "250" gives 250, while the bytes 2C 01 00 00 are no decimal and give 300. An empty entry, or one
// with just a terminator, leaves applies false; other unreadable data shorter than four bytes
// applies a change of 0.
int32_t DecodeFilterScoreChange(const std::string& raw, bool& applies) {
  std::string_view text(raw);
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  applies = !text.empty();
  int32_t value = 0;
  if (ParseDecimal(Trim(raw), value)) return value;
  if (raw.size() < 4) return 0;
  const auto* b = reinterpret_cast<const uint8_t*>(raw.data());
  return int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
}

int32_t CallExtendedFilterPlugin(TFilterProc2 entry, const uint8_t* block, uint8_t* context, std::string& reply) {
  reply.clear();
  if (!entry || !block) return 0;
  // Zeroed so that space the plug-in leaves untouched reads as key 0, the end of the entries.
  std::vector<uint8_t> buffer(kFilterReplyBufferSize, 0);
  // Carries the buffer's capacity in and the plug-in's written length out; the lookups below trust
  // it only up to the real buffer size.
  int32_t length = int32_t(kFilterReplyBufferSize);
  std::string params = BuildParameterBlock(block, context);
  const int32_t value = entry(params.data(), buffer.data(), &length);
  const uint8_t* r = buffer.data();
  const size_t size = buffer.size();

  // Code 550, status 5.7.1 and text "No" give "550 5.7.1 No"; text alone gets "554 5.7.1 " in
  // front. With neither code nor text the reply stays empty, and RunFilterPlugins falls back to
  // the entry's ReplyLine.
  if (value != 0) {
    const std::string code = GetFilterPluginParam(kFilterReplyCode, r, size, length);
    const std::string text = GetFilterPluginParam(kFilterReplyText, r, size, length);
    if (!code.empty()) {
      reply = CutTo(code + " ", kReplyTextMax);
      const std::string status = GetFilterPluginParam(kFilterReplyStatus, r, size, length);
      if (!status.empty()) reply = CutTo(reply + status + " ", kReplyTextMax);
      reply = CutTo(reply + text, kReplyTextMax);
    } else if (!text.empty()) {
      reply = CutTo("554 5.7.1 " + text, kReplyTextMax);
    }
  }

  std::string raw;
  // The score change does not depend on the returned value, so a plug-in without objection can
  // still move the score. It needs a context to write to.
  if (context && FindFilterPluginEntry(kFilterReplyScore, r, size, length, raw)) {
    bool applies = false;
    const int32_t change = DecodeFilterScoreChange(raw, applies);
    if (applies) {
      const platform::RecordSpan c(context, kSMTPConnectionSize);
      // Added in 64 bits and clamped, so 2147483000 plus 1000 stays at 2147483647 and does not
      // wrap to a negative score.
      const int64_t score = int64_t(CL::kSpamScore.Get(c)) + change;
      CL::kSpamScore.Set(c, int32_t(std::clamp<int64_t>(score, INT32_MIN, INT32_MAX)));
      CL::kReasonBits.Set(c, uint16_t(CL::kReasonBits.Get(c) | kStaticFilterReason));
      // Runs after the score and reason bits are stored, so the decision is made on a context that
      // already holds them.
      CL::kSpamAction.Set(c, uint16_t(DecideSpamAction(context) & 0x7F));
    }
  }
  return value;
}
