// Filter plug-ins: outside libraries that look at a message and may object
// to it. This unit holds the extended entry point's call and its two keyed
// blocks: the parameter block written for the plug-in and the reply block it
// fills. A keyed block is a run of entries (key and length, 16 bits each,
// little-endian, then length bytes: the text and its zero byte) ended by an
// entry of key 0.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The message block handed to both entry points: three zero-terminated
// texts of 256 bytes (envelope sender, recipient list, message path).
constexpr size_t kFilterMessageBlockSize = 768;
constexpr size_t kFilterMessageFieldSize = 256;
// The reply buffer the plug-in fills.
constexpr size_t kFilterReplyBufferSize = 1024;
// The longest text of one parameter entry (its length, with the zero byte,
// then fits 16 bits).
constexpr size_t kFilterParamTextMax = 65534;

// Keys of the reply block.
constexpr uint16_t kFilterReplyCode = 500;
constexpr uint16_t kFilterReplyStatus = 501;
constexpr uint16_t kFilterReplyText = 502;
constexpr uint16_t kFilterReplyScore = 505;

// The extended entry point: parameter block, reply buffer, and the buffer's
// length (1024 on entry); 0 means no objection.
using TFilterProc2 = int32_t (*)(void* params, void* reply, int32_t* length);

// Appends one entry to a parameter block; the text is cut to
// kFilterParamTextMax bytes and a zero byte appended.
void SetFilterPluginParam(uint16_t key, std::string_view text, std::string& block);

// The text of the first entry with the key in a reply buffer of size bytes,
// with bytes of code 32 and below removed from both ends and cut to 255;
// empty when there is none or reportedLength is 0 or below. Only the first
// reportedLength bytes are read: an entry that would run past them (or the
// buffer) ends the search.
std::string GetFilterPluginParam(uint16_t key, const uint8_t* reply, size_t size, int32_t reportedLength);

// The raw bytes of the first entry with the key (its length bytes as the
// plug-in wrote them, the zero byte included); false when there is none.
bool FindFilterPluginEntry(uint16_t key, const uint8_t* reply, size_t size, int32_t reportedLength,
                           std::string& raw);

// The score change (hundredths) of a key-505 entry's raw bytes: a decimal
// text with an optional sign (trimmed as GetFilterPluginParam trims) is that
// number; anything else is read as its first four raw bytes, untrimmed,
// little-endian and signed; fewer than four bytes give 0. applies is false
// when the entry's text (its bytes without the closing zero) is empty.
int32_t DecodeFilterScoreChange(const std::string& raw, bool& applies);

// Calls the extended entry point with the message block (768 bytes) and a
// parameter block made from the context image (kSMTPConnectionSize bytes,
// may be null: then only the message path goes). Returns the plug-in's
// value, 0 without calling when entry is null. When the value is not 0,
// reply is made from entries 500, 501 and 502 (empty when the plug-in gave
// neither code nor text). With a context, an entry 505 is added to the spam
// score, sets the reason bit of static filters and decides the spam action
// anew (DecideSpamAction), whatever the value.
int32_t CallExtendedFilterPlugin(TFilterProc2 entry, const uint8_t* block, uint8_t* context, std::string& reply);
