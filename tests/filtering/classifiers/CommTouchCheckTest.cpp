// The classification daemon client against a daemon that accepts the
// connection and never answers: no answer within the client's wait, the
// result and the message file as they were.
#include <gtest/gtest.h>

#include <string>

#include "filtering/classifiers/CommTouchCheck.h"
#include "foundation/HTTPClientUnit.h"
#include "support/PythonPeer.h"
#include "support/TestSupport.h"

namespace commtouch_check_test {

// Accepts connections, reads what comes and never writes.
const char kSilentDaemon[] = R"PY(
import os, socket, sys, threading
portfile = sys.argv[2]
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
with open(portfile + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(portfile + ".tmp", portfile)
def drain(c):
    while c.recv(4096):
        pass
while True:
    c, _ = s.accept()
    threading.Thread(target=drain, args=(c,), daemon=True).start()
)PY";

TEST(CommTouchClient, ASilentDaemonGivesNoAnswer) {
  testsupport::PythonPeer daemon(kSilentDaemon);
  ASSERT_TRUE(daemon.Start({"-"}));
  testsupport::TempDir work("commtouch-silent");
  const std::string message = "Subject: x\r\n\r\nbody\r\n";
  work.Put("m.eml", message);
  SetHTTPWaitForTest(200);
  TCommTouchResult result;
  result.refId = "before";
  const bool answer = ClassifyMessageWithCommTouch("127.0.0.1:" + std::to_string(daemon.Port()), "192.0.2.7",
                                                   "ann@remote.example", work.Sys("m.eml"), result, true);
  SetHTTPWaitForTest(0);
  EXPECT_FALSE(answer);
  EXPECT_EQ(result.refId, "before");
  EXPECT_EQ(result.spamClass, 4);
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("m.eml")), message);
}

}  // namespace commtouch_check_test
