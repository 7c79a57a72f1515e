// Automatic messages and the answers to them (RFC 3834): the one judge of
// whether a message may be answered automatically, and the mark every
// message the library makes by itself carries.
//
// The judge reads the message's head once: Auto-Submitted and Precedence
// by the structured-field reader (comments, blanks, case and parameters as
// the grammar has them), any "List-" field by its name, and the envelope
// sender. The mark is written by the one door of made messages
// (DeliverMadeMessage, delivery/queue/SettleStep.h) and by the failure
// report, its own door.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "foundation/MimeUnit.h"
#include "platform/FileSystem.h"

// The value of an Auto-Submitted field ("auto-replied; owner=x (note)"):
// its keyword, lower-cased, read by ReadStructuredField; "" for a value
// that holds none (empty, quoted, or straying from the grammar: a second
// word, a stray character, a control or 8-bit byte).
std::string AutoSubmittedKeyword(std::string_view fieldValue);

// Why the message whose raw header block is headText (lines as
// ReadHeaderTextOfFile gives them), from envelopeSender, must not be
// answered automatically; "" when it may. Refused: an Auto-Submitted field
// whose keyword is not "no" (any occurrence: readers differ on a repeated
// one), a field whose name starts with "List-", a Precedence whose value
// holds the word bulk, list or junk, or the null sender (empty or "<>").
// The text names the field and its value, cut and with control bytes shown
// as "?".
std::string AutomaticAnswerRefusalOfHead(std::string_view headText, std::string_view envelopeSender);

// The same for a stored message. A file that cannot be read, or whose head
// the reader's limits cut, is refused too: nothing (or not all) is known of
// it.
std::string AutomaticAnswerRefusal(const platform::ReadOnlyPath& messageFile, std::string_view envelopeSender);

// The bare addresses, lower-cased, that a message names as its sender: the
// envelope sender and the one address of each of its From, Sender,
// Reply-To and Return-Receipt-To fields (ParseSingleAddress), read from the
// raw value and from the value with its encoded words decoded (as a maker
// may read it). A message made for one of them answers that message.
std::vector<std::string> MessageSenderAddresses(const platform::ReadOnlyPath& messageFile,
                                                std::string_view envelopeSender);

// What a made message is: an answer to the message it was made from, or a
// message the library generated of itself (a notice, report or digest).
enum class TAutoSubmitted { Replied, Generated };

// The Auto-Submitted value of that kind: "auto-replied" or
// "auto-generated".
const char* AutoSubmittedValue(TAutoSubmitted kind);

// The header line of the mark, made by the one header writer.
THeaderFieldLine AutoSubmittedField(TAutoSubmitted kind);

// True when the raw header block headText carries exactly one
// Auto-Submitted field, of kind's value: a made message that needs no mark
// written.
bool MarkedOnlyAs(std::string_view headText, TAutoSubmitted kind);

// The raw header block of a made message (bytes as stored, lines ended by
// LF or CR LF) without its Auto-Submitted fields and their continuation
// lines: what stands under the mark the door writes, so that a template's
// own field ("Auto-Submitted: no") never rides along with it.
std::string WithoutAutoSubmittedFields(std::string_view rawHead);
