// Authentication scheme unit: the challenge-response checks of login
// methods 3 (NTLM version 1 and LM responses) and 4 and 7 (SASL DIGEST-MD5
// and SIP digest, the digest of RFC 2617). Each recomputes what the client
// should have answered to the challenge it was sent, from the account's
// password, and compares.
//
// Nothing here keeps state; every routine may run on any thread.
#pragma once
#include <string>
#include <string_view>

// ---- NTLM ------------------------------------------------------------------
// The response, challenge and password are short strings: bytes past the
// first 255 of each are ignored.

// The 16-byte LM hash: the password upper-cased (A-Z only), cut or padded
// with zero bytes to 14, each 7-byte half the DES key that encrypts
// "KGS!@#$%".
std::string NTLMLMHash(std::string_view password);
// The 16-byte NT hash: MD4 over the password with a zero byte after each of
// its bytes (case kept).
std::string NTLMNTHash(std::string_view password);
// The 24-byte answer of a 16-byte hash to the first 8 bytes of challenge:
// the hash padded with zero bytes to 21, each 7-byte third the DES key that
// encrypts the challenge. Empty when hash is not 16 bytes or challenge is
// shorter than 8.
std::string NTLMChallengeResponse(std::string_view hash, std::string_view challenge);

// True when response is exactly the 24-byte LM answer, or, when it is longer
// than 24 bytes, exactly the LM answer followed by the 24-byte NT answer. A
// challenge shorter than 8 bytes fails. Compared in constant time.
bool CheckNTLMResponse(std::string_view response, std::string_view challenge, std::string_view password);

// ---- Digest (RFC 2617, RFC 2831, SIP) ---------------------------------------

// The value of name= in a comma-separated parameter list, quotes removed;
// name must start the text or follow a blank, ",", ":", ";" or LF, so
// "nonce" is not found inside "cnonce=". Empty when it does not occur.
std::string GetDigestParameter(std::string_view name, std::string_view text);

// The "response" value the client should have sent: ComputeDigestResponse
// (foundation/MD5.h) over the password and the response text's cnonce, nc,
// username, digest-uri (else uri), realm and qop, with method and algorithm
// (when algorithm is empty, the response's "algorithm", else "md5").
// Empty when the response's nonce is missing or differs from the
// challenge's: such a response answers no challenge of ours.
std::string ComputeDigestFromTexts(std::string_view responseText, std::string_view challengeText,
                                   std::string_view password, std::string_view method, std::string_view algorithm);

// True when the response text's "response" value is exactly
// ComputeDigestFromTexts (32 lower-case hex digits), compared in constant
// time. Authentication passes method "AUTHENTICATE" with "md5-sess" for
// DIGEST-MD5, and "REGISTER" with "md5" for SIP digest.
bool CheckDigestResponse(std::string_view responseText, std::string_view challengeText, std::string_view password,
                         std::string_view method, std::string_view algorithm);
