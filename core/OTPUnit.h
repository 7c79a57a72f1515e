// OTP unit: the one-time passwords of RFC 2289 (MD5 variant) for login
// method 6. The server keeps the pass phrase, hands out a seed and a count,
// and checks the answer the client computed from them.
//
// Nothing here keeps state; every routine may run on any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Words in the dictionary of RFC 2289: 2048, one per 11-bit value.
inline constexpr size_t kOTPWordCount = 2048;

// The word of an 11-bit value (upper case); empty above 2047.
std::string_view OTPWord(uint32_t index);
// The 11-bit value of a dictionary word, upper-cased first; 0 for a word
// that is not in the dictionary.
uint32_t OTPWordIndex(std::string_view word);

// The one-time password of count (0 or more): the lower-cased seed followed
// by the pass phrase, hashed count + 1 times with MD5 folded to 8 bytes.
// The 8 raw bytes; empty for a negative count. Work grows with count.
std::string ComputeOTP(std::string_view passPhrase, std::string_view seed, int32_t count);

// The 8 bytes a response stands for: exactly 16 hexadecimal digits (either
// case), else six dictionary words separated by runs of blanks (leading
// and trailing blanks allowed), five giving 11 bits and the sixth 9 (its
// two checksum bits are dropped), most significant first; a word not in the
// dictionary counts as 0. Empty when the response is neither 16 hex digits
// nor six words.
std::string DecodeOTPResponse(std::string_view response);

// True when the response decodes to ComputeOTP (passPhrase, seed, count).
// The checksum bits of a six-word response are not compared; the bytes are
// compared in constant time.
bool VerifyOTPResponse(std::string_view response, std::string_view passPhrase, std::string_view seed,
                       int32_t count);
