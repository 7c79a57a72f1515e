// The IMAP client session (stand-in bodies until the dialogue lands).
#include "delivery/IMAPClient.h"

// Holds the end-of-session handshake of an IMAP client thread, in which WaitUntilDone sleeps until
// DoTerminate sets done_; the parsing, Execute and session start, count and stop routines do no
// work yet and answer empty, false or zero.
std::vector<TIMAPToken> TokenizeIMAPLine(const std::string&) { return {}; }
std::string GetIMAPItem(const std::string&, const std::string&, size_t) { return {}; }
std::string QuoteIMAPString(const std::string& text) { return "\"" + text + "\""; }
bool ParseIMAPInternalDate(const std::string&, double&) { return false; }

TIMAPClientThread::TIMAPClientThread(const TPOP3SessionParams& params) : params_(params) {}
TIMAPClientThread::~TIMAPClientThread() = default;

void TIMAPClientThread::WaitUntilDone() {
  std::unique_lock<std::mutex> hold(doneMu_);
  // The predicate lets a wait that starts after DoTerminate return at once, and sends a spurious
  // wakeup back to sleep.
  doneCv_.wait(hold, [this] { return done_; });
}

void TIMAPClientThread::DoTerminate() {
  std::lock_guard<std::mutex> hold(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

void TIMAPClientThread::Execute() {}

bool StartIMAPCollectionSession(const TPOP3SessionParams&) { return false; }
int32_t RunningIMAPClientSessions() { return 0; }
void StopIMAPClientSessions() {}
void SetIMAPMessageHandlerForTest(TPOP3MessageHandler) {}
