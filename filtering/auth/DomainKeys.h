// Domain key signatures of message files: a "DKIM-Signature" header field
// with the tags a, t, x, s, d, c, q, h and b, keys published as TXT records
// at SELECTOR._domainkey.DOMAIN, and the canonical forms simple, relaxed and
// nofws.
//
// The signed data is this system's own: there is no body hash (no bh= tag)
// and no v= tag. One RSA signature covers the canonical selected header
// fields, an empty line, the canonical body and the canonical signature
// field itself (without its b= value). Both sides build it the same way, so
// the system verifies what it signs; verifiers of the published standard
// reject these signatures.
//
// Every routine works on its own objects and files and may run on any
// thread; key records are fetched through one DNS query object per call.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

class TDKIMTagList;

class TStringBufferList;

// Canonical forms (one byte), with their tag words.
constexpr uint8_t kDKIMRelaxed = 0;
constexpr uint8_t kDKIMSimple = 1;
constexpr uint8_t kDKIMNoFWS = 2;

// Algorithms: "rsa-sha1" and "rsa-sha256".
constexpr uint8_t kDKIMRSASHA1 = 0;
constexpr uint8_t kDKIMRSASHA256 = 1;

// Results of VerifyDKIMSignature.
constexpr uint8_t kDKIMVerified = 0;
// kDKIMFailed: the signature does not match; its tag list is not one (a
// tag repeated, a malformed list, an l= that is not a number or exceeds the
// body); h= leaves out From or the field the sender was read from; or the
// message has two From or two Sender fields (or one the field lookup does
// not take as such).
constexpr uint8_t kDKIMFailed = 1;
constexpr uint8_t kDKIMNoSignature = 2;     // no signature field, or an empty b=
constexpr uint8_t kDKIMNoSelector = 4;      // empty s= or d=
constexpr uint8_t kDKIMNoSenderDomain = 5;  // Sender / From without a domain
constexpr uint8_t kDKIMDomainMismatch = 6;  // d= is not the sender's domain
constexpr uint8_t kDKIMNoKey = 7;           // no key record, a failed lookup, or a record that is no tag list
constexpr uint8_t kDKIMKeyRevoked = 8;      // the record's p= is empty
constexpr uint8_t kDKIMGranularity = 9;     // the record's g= does not match the sender
// The signature checks, but its l= leaves part of the body unsigned: text
// after the signed length (appended by anyone) is shown to readers, so this
// is never a pass.
constexpr uint8_t kDKIMPartlySigned = 10;

// The header names signed when the signer gives none. The empty name
// between Content-Description and In-Reply-To matches no field.
inline constexpr std::string_view kDKIMDefaultHeaders =
    "From:Sender:Reply-To:Subject:Date:Message-ID:To:Cc:MIME-Version:Content-Type:Content-Transfer-Encoding:"
    "Content-ID:Content-Description::In-Reply-To:References";

// A header name of the list and how many times it was already used, so a
// name listed again takes the occurrence above the one used before.
struct TOccurance {
  std::string name;
  int32_t used = 0;
};

// The tag word of a canonical form ("relaxed", "simple", "nofws"; an
// unknown code reads as simple) and of an algorithm.
std::string DKIMCanonicalizationWord(uint8_t code);
std::string DKIMAlgorithmWord(uint8_t code);

// Appends to list the canonical form of text: one raw header field (name as
// written, value, continuation lines, ending with CR LF) with headerMode,
// else one body line with its CR LF. An unknown code reads as simple.
void CanonicalizeDKIMText(uint8_t code, TStringBufferList& list, std::string_view text, bool headerMode);
// The same, as a string.
std::string CanonicalizeDKIMText(uint8_t code, std::string_view text, bool headerMode);

// The signed data of a message without its signature field: the fields
// named in names (":"-separated; the last occurrence first, a name listed
// again takes the one above), CR LF, then the canonical body, trailing
// lines that were empty as read dropped, cut to bodyLimit characters unless
// bodyLimit is -1. hList (may be null) receives ":" + name for each name
// found. removeLeadingDots drops a first "." of each body line. A file that
// cannot be opened gives empty data.
std::string CanonicalizeDKIMMessage(const std::string& fileName, uint8_t headerCode, uint8_t bodyCode,
                                    std::string* hList, bool removeLeadingDots, std::string_view names,
                                    int64_t bodyLimit);

// CanonicalizeDKIMMessage over the bytes of a message file already read.
std::string CanonicalizeDKIMMessageText(std::string_view message, uint8_t headerCode, uint8_t bodyCode,
                                        std::string* hList, bool removeLeadingDots, std::string_view names,
                                        int64_t bodyLimit);

// Base64 (no line breaks) of the RSA signature of data: the SHA-1 or SHA-256
// digest in the DER DigestInfo with the SHA-1 identifier (whatever the
// algorithm), padded as PKCS#1 v1.5 type 1 and written at the modulus
// length. privateKeyText holds a PKCS#1 key: PEM (markers on one line
// allowed) or bare Base64. Empty when the text is empty, the key does not
// load, or the key is too short for the digest.
std::string ComputeDKIMSignatureValue(std::string_view data, std::string_view privateKeyText, uint8_t algorithm);

// True when signatureBase64 is a signature of data under the public key
// (Base64 SubjectPublicKeyInfo): the block the key recovers must equal byte
// for byte the block ComputeDKIMSignatureValue builds for data.
bool CheckDKIMSignatureValue(std::string_view data, std::string_view publicKeyBase64,
                             std::string_view signatureBase64, uint8_t algorithm);

// The key record of SELECTOR._domainkey.DOMAIN (_domainkey.DOMAIN for an
// empty selector): the text of its one TXT record (the record's strings
// joined). Empty when none, when the lookup failed, or when several records
// that differ answer (no one of them is the key).
std::string GetDKIMPublicKey(std::string_view selector, std::string_view domain);

// True when a key record (read by the tag-list grammar) may check a
// signature of algorithm (kDKIMRSASHA1 ...) whose i= is identity (empty
// when absent) and d= is domain: v=, when given, first and "DKIM1"; k= rsa;
// h= listing the signature's hash; s= holding "*" or "email"; under t=s an
// identity's domain equal to domain.
bool DKIMKeyRecordFits(const TDKIMTagList& record, uint8_t algorithm, const std::string& identity,
                       const std::string& domain);

// Signs fileName: writes a copy with the signature field on top, named like
// the file with its extension once more ("x.tmp" gives "x.tmp.tmp"), and
// returns that name (also in newFile). Empty, nothing written, when the key
// text is empty or does not load, or the message cannot be read. names
// empty: the default list; bodyLimit -1: the whole body.
std::string BuildDKIMSignature(const std::string& fileName, std::string_view selector, std::string_view domain,
                               std::string& newFile, bool removeLeadingDots, std::string_view names,
                               int64_t bodyLimit, uint8_t canonicalization, uint8_t algorithm,
                               std::string_view privateKeyText);

// BuildDKIMSignature with message holding the bytes of fileName already
// read: the message is signed from memory and the file is not read again;
// the signed copy is written beside it as BuildDKIMSignature writes it.
std::string BuildDKIMSignatureOfMessage(const std::string& fileName, std::string_view message,
                                        std::string_view selector, std::string_view domain, std::string& newFile,
                                        bool removeLeadingDots, std::string_view names, int64_t bodyLimit,
                                        uint8_t canonicalization, uint8_t algorithm,
                                        std::string_view privateKeyText);

// Verifies the first signature field of fileName, or field when given (a
// whole raw field: name as written, ":", the value with its line breaks);
// one of the kDKIM result codes. The field's tag list is parsed once
// (filtering/auth/DKIMTagList.h): its tags and the b= value cut out of the
// signed form come from that parse.
uint8_t VerifyDKIMSignature(const std::string& fileName, bool removeLeadingDots, std::string_view field = {});
