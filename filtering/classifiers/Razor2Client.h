// Client of the Razor2 collaborative spam network: signatures of a message's
// text parts by engine 4 ("ephemeral", SHA-1 over two sections of the text
// chosen from a server-given seed) and engine 8 ("whiplash", SHA-1 of the
// registrable domains of the URLs in the text), sent to a catalogue server,
// which says per signature whether the network knows it as spam.
//
// Plain TCP to port 2703 unless a host text names another port. Every
// piece of a reply is waited for up to 15 s, a whole reply (or greeting) at
// most 60 s, and a reply above 1 MiB ends the exchange as failed.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SocketsUnit.h"
#include "foundation/StringUnit.h"

// A catalogue server as the server-list service listed it; seed and
// separator come from its greeting (0 until a connection succeeded).
struct TRazor2_Catalog {
  std::string host;
  int32_t seed = 0;
  int32_t separator = 0;
};
using TRazor2_Catalogs = std::vector<TRazor2_Catalog>;

enum class TRazor2_Method : uint8_t { rzmEphemeral, rzmWhiplash };

// One extracted text of a message and its signatures.
struct TRazor2_MessagePart {
  std::string cleanedText;         // the engine-4 input
  std::string lineText;            // the part text with CR LF turned into LF; the engine-8 input
  std::string partId;              // dotted MIME part number of the match
  std::string ephemeralSignature;  // 28 characters; empty when not computed
  TStringArray whiplashSignatures; // 12 characters each, one per URL
};

// The verdict of one engine (index 0 engine 4, index 1 engine 8).
struct TRazor2_Verdict {
  int32_t confidence = 0;  // the largest "cf" received
  uint8_t spamFlag = 0;    // the last non-zero "p" received
};

// The client state of a process. Every query holds the socket's lock for
// its whole exchange, so queries of several threads run one after another.
struct TRazor2_Session {
  std::unique_ptr<TCustomWinSocket> socket;  // the connection to the current catalogue server
  TRazor2_Catalogs catalogues;
  double lastServerListQuery = 0;  // date-time of the last server-list query; 0 = never
  int64_t lastServerListMonotonic = 0;  // the same moment on the monotonic clock (spacing)
  double created = 0;              // date-time the session was set up
  int32_t current = 0;             // index of the catalogue server in use
  // Picks the catalogue server of a new connection: an index in
  // [0, count). Null: a uniform random draw.
  int32_t (*pickCatalogue)(int32_t count) = nullptr;
};

// created := now, a new socket, no catalogues, no server-list query yet.
void InitRazor2Session(TRazor2_Session& session);

// Signs the message file and asks a catalogue server (discovering and
// connecting first when needed). Both verdicts start at 0; true when a
// catalogue server answered. Takes the session socket's lock.
bool QueryRazor2(TRazor2_Session& session, const std::string& fileName, TRazor2_Verdict (&verdicts)[2]);

// The steps of a query, for tests: one query exchange; a connection to a
// catalogue server (discovery when none is known, three random attempts);
// the server-list query (at most once per 10 minutes, always false); one
// connection to a random catalogue server.
bool CheckRazor2Signatures(TRazor2_Session& session, const std::string& fileName, TRazor2_Verdict (&verdicts)[2]);
bool EnsureRazor2Connection(TRazor2_Session& session);
bool DiscoverRazor2Servers(TRazor2_Session& session, const std::string& host);
bool ConnectRazor2Server(TRazor2_Session& session);

// The server-list service: TOLVANE_RAZOR_DISCOVERY (host[:port]) when set,
// else the network's public discovery name.
std::string Razor2DiscoveryHost();

// Sends "-" + text (+ CR LF unless it ends with LF) + "." CR LF; closes the
// socket when that fails. False when nothing could be sent.
bool SendRazor2Command(TCustomWinSocket& socket, std::string_view text);
// Reads a greeting (the first text holding an LF, trimmed) or a reply (up
// to CR LF "." CR LF, without its first character and that end). A piece
// not arriving in time or the peer closing closes the socket and gives what
// came so far; a reply above 1 MiB or running past the exchange deadline
// closes it and gives "".
std::string ReadRazor2Reply(TCustomWinSocket& socket, bool greeting);

// The parts of the message (text/plain, text/html, image/*, in this order)
// with their signatures: engines bit 1 engine 4, bit 2 engine 8 (never for
// images). True when at least one part was found.
bool BuildRazor2MessageParts(const std::string& fileName, std::vector<TRazor2_MessagePart>& parts, int32_t seed,
                             int32_t engines, int32_t separator);

// Engine 4: 28 characters. Same seed, separator and text, same signature.
std::string ComputeRazor2EphemeralSignature(int32_t seed, int32_t separator, std::string_view text);
// The section of lines first .. last between the character offsets from
// and to, counted across those lines (engine 4's building block).
std::string ExtractRazor2Section(const TStringArray& lines, int32_t first, int32_t last, int64_t from, int64_t to);
// Engine 8: one 12-character signature per URL of the text, repeats kept;
// false (no signatures) when the text holds no URL.
bool ComputeRazor2WhiplashSignatures(std::string_view text, TStringArray& signatures);

// The network's Base64 form of hexadecimal text: "abc" gives "XT"; 40
// digits give 28 characters, 16 give 12.
std::string HexToRazorBase64(std::string_view hex);

// Test support: the wait for one piece of a reply and the deadline of a
// whole reply, in milliseconds (0 or less: the defaults, 15000 and 60000).
void SetRazor2WaitsForTest(int32_t pieceMs, int32_t exchangeMs);
