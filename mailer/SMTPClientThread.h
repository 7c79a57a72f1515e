// Sends one finished message to one SMTP server: connect, greeting, HELO or
// EHLO, optional authentication (CRAM-MD5, LOGIN or PLAIN), MAIL, one RCPT
// per recipient, DATA, the message, QUIT. The dialogue runs on a thread of
// its own; SendMailSMTP starts it and waits for its end. One attempt over
// one connection: no TLS, no pipelining, no retry.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/ThreadClientSocket.h"
#include "platform/Mutex.h"

// Dialogue states. 5 is never used.
enum : uint8_t {
  kSMTPStateHeloSent = 0,      // HELO or EHLO sent
  kSMTPStateMailSent = 1,      // MAIL or an RCPT sent, more to come
  kSMTPStateLastRcptSent = 2,  // last RCPT sent
  kSMTPStateDataSent = 3,      // DATA sent
  kSMTPStateMessageSent = 4,   // message sent
  kSMTPStateQuitSent = 6,      // QUIT sent
  kSMTPStateGreetingHelo = 7,  // waiting for the greeting, HELO to follow
  kSMTPStateGreetingEhlo = 8,  // waiting for the greeting, EHLO and AUTH to follow
};

// Limits of the dialogue.
inline constexpr size_t kSMTPNameLimit = 127;         // HELO name, envelope sender
inline constexpr size_t kSMTPShortLimit = 255;        // host, user, password, commands
inline constexpr size_t kSMTPReadPiece = 255;         // bytes per read of a reply
inline constexpr size_t kSMTPReplyLimit = 1000;       // a reply is handled as it stands at this length
inline constexpr size_t kSMTPRawReplyLimit = 65536;   // a reply longer than this, continuation lines
                                                      // included, aborts the dialogue
inline constexpr size_t kSMTPBodyChunk = 65536;       // message bytes taken at a time
inline constexpr size_t kSMTPWritePiece = 2048;       // bytes per write of the message
inline constexpr int32_t kSMTPReplyWaitMs = 60000;    // wait for each reply
inline constexpr int32_t kSMTPQuitWaitMs = 5000;      // wait for the reply to QUIT
inline constexpr int32_t kSMTPDefaultPort = 25;

// The dialogue record.
struct TSMTPClientState {
  std::string heloName;         // sent with HELO or EHLO (127 characters)
  std::string sender;           // envelope sender in angle brackets (127 characters)
  uint8_t dialogueState = 0;    // see the states above
  std::string replyText;        // the reply being read, then its last line without CR LF
  std::string messageText;      // the message, consumed while it is sent
  int32_t recipientCount = 0;   // number of non-empty recipients
  std::string recipients;       // the trimmed recipient list (";"-separated)
};

// One SMTP dialogue on a thread of its own. The constructor prepares the
// dialogue; create it with TThreadClientSocket::Create, which starts the
// thread at once. WaitForEnd blocks until Execute has returned; the owner
// then reads the results and frees the object.
class TSMTPClientThread : public TThreadClientSocket {
public:
  TSMTPClientThread(std::string_view host, std::string message, std::string_view sender,
                    std::string_view recipients, std::string_view helo, std::string_view user,
                    std::string_view password);

  // Blocks until Execute has ended.
  void WaitForEnd();

  // Results, to be read after WaitForEnd.
  const std::string& Response() const { return response_; }
  bool Success() const { return success_; }
  bool ConnectedToServer() const { return connected_; }

  // The prepared dialogue (for tests and the owner).
  const TSMTPClientState& State() const { return state_; }
  const std::string& HostName() const { return hostName_; }
  const std::string& IPText() const { return ipText_; }
  uint16_t Port() const { return port_; }
  bool AuthWanted() const { return authWanted_; }

protected:
  // Freed through TThreadClientSocket::Destroy (the deleter of Create's
  // pointer), never while the thread runs.
  ~TSMTPClientThread() override;

  void Execute() override;
  void DoTerminate() override;

private:
  bool ConnectSMTPServer();
  void ReadSMTPReply();
  void HandleSMTPReply();
  bool AuthenticateSMTP();
  // Sends text + CR LF, cut to 255 characters before the line end.
  void SendSMTPLine(std::string_view text);
  void SendSMTPData(const char* data, size_t length);
  void SendSMTPMessageBody();
  void SkipSMTPContinuationLines();
  void AbortSMTPSession();
  void CloseSMTPConnection();
  // The RCPT item of the given number (0-based); empty when there is none.
  std::string RecipientItem(int32_t index) const;

  std::string hostName_;  // from ParseHostPort of the host text
  std::string ipText_;    // used instead of the name when the host text is an address
  uint16_t port_ = kSMTPDefaultPort;
  std::string userName_;
  std::string password_;
  TSMTPClientState state_;
  bool authWanted_ = false;
  bool success_ = false;
  bool connected_ = false;
  std::string response_;  // text of the last reply handled

  // Working values of Execute.
  std::string codeWord_;  // first blank-separated word of the upper-cased reply
  int32_t rcptCounter_ = 0;
  std::string rawReply_;  // every line of the last reply as received

  platform::Mutex endMu_;
  platform::Condition endCv_;
  bool ended_ = false;  // under endMu_
};

// Why an envelope can't be sent: empty when the sender text, every trimmed
// recipient item and the HELO text are free of CR, LF and NUL (which would
// let the text end the command line and add commands of its own); else a
// clear error text.
std::string SMTPEnvelopeError(std::string_view sender, std::string_view recipients, std::string_view helo);

// Runs one dialogue and waits for it. True when the server accepted the
// message. response is emptied first; after a success it stays empty. On
// failure after a connection it holds the last reply handled; when no
// connection could be made, "Could not connect to host <host>" with the host
// text as given; when SMTPEnvelopeError refuses the envelope, that text
// (nothing is connected).
bool SendMailSMTP(std::string& response, std::string_view host, std::string message, std::string_view sender,
                  std::string_view recipients, std::string_view helo, std::string_view user,
                  std::string_view password);

// Test hook: the waits for a reply and for the reply to QUIT, in
// milliseconds (0 or less restores the default of each).
void SetSMTPClientWaitsForTest(int32_t replyMilliseconds, int32_t quitMilliseconds);
