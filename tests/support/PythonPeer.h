// A Python peer for network tests: a script (given as text) started with
// its arguments and the name of a port file, which the script writes (via
// a rename) once it listens. The peer lives as long as the object.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "support/TestSupport.h"

namespace testsupport {

// The end every scripted peer shares, appended to a script's text: it
// calls the script's serve(conn) for each connection on a thread of its own,
// listening on 127.0.0.1 at a free port that it writes to the script's
// portfile (through a temporary name, so a reader never sees half of it).
constexpr const char* kPeerServeLoop = R"PY(
def run(conn):
    try:
        serve(conn)
    except Exception:
        pass
    finally:
        conn.close()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(64)
with open(portfile + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(portfile + ".tmp", portfile)
while True:
    c, _ = s.accept()
    threading.Thread(target=run, args=(c,), daemon=True).start()
)PY";

// A PythonPeer script: an HTTP server on 127.0.0.1 that answers every GET
// with the body "ok" and writes each request path, a line each, to the file
// named by its first argument.
constexpr const char* kRecordingHttpScript = R"PY(
import http.server, os, sys
log, portfile = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
with open(portfile + ".tmp", "w") as f:
    f.write(str(s.server_address[1]))
os.rename(portfile + ".tmp", portfile)
s.serve_forever()
)PY";

// A PythonPeer script: a POP3 server on 127.0.0.1 that plays the scenario
// in the JSON file named by its first argument (read at each connection)
// and appends each command line it receives to the file named by its
// second argument. Scenario keys (all optional):
//   greeting   the first line ("+OK ready <1.2@peer>")
//   silent     true: accept and never answer
//   capa       list of capability lines; absent: CAPA gets "-ERR"
//   users      {"user": "password"}: USER/PASS and APOP checked against it
//   messages   texts in their data form (each empty or ending in CR LF),
//              sent after "+OK" and followed by ".\r\n"
//   stat       the count STAT reports (default: the number of messages)
//   uidl       the UIDL reply's lines after "+OK" (default: "N uid-N")
//   uidl_flood [line, count]: count lines before those, each line with
//              "%d" in it given its number (1, 2 ...)
//   chunk      RETR data is sent in pieces of this many bytes
//   cut        a command word ("RETR"): the connection closes after half
//              of that reply has been sent
//   mute       a command word or whole line ("RETR 2"): no reply to it,
//              nor to anything after it
//   fail       a command word or whole line: "-ERR no" to it
//   fail_reply the line "fail" answers instead of "-ERR no"
//   stls       true: STLS gets "+OK", the client's first handshake
//              message is answered with plain text and the connection
//              closes
// The texts are Latin-1, so every byte value can be given.
inline const std::string kScriptedPOP3Script = std::string(R"PY(
import hashlib, json, os, socket, sys, threading
scenario_path, portfile, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
def serve(conn):
    try:
        sc = json.load(open(scenario_path))
    except Exception:
        sc = {}
    if sc.get("silent"):
        while conn.recv(4096):
            pass
        return
    enc = lambda t: t.encode("latin-1")
    msgs = [enc(m) for m in sc.get("messages", [])]
    greeting = sc.get("greeting", "+OK ready <1.2@peer>")
    ts = greeting[greeting.find("<"):greeting.find(">") + 1] if "<" in greeting else ""
    conn.sendall(enc(greeting + "\r\n"))
    users = sc.get("users", {})
    f = conn.makefile("rb")
    user = None
    while True:
        raw = f.readline()
        if not raw:
            return
        with open(log_path, "ab") as log:
            log.write(raw if raw.endswith(b"\n") else raw + b"\n")
        line = raw.decode("latin-1").rstrip("\r\n")
        word = line.split(" ")[0].upper()
        arg = line[len(word) + 1:]
        if sc.get("mute") in (word, line):
            while conn.recv(4096):
                pass
            return
        if sc.get("fail") in (word, line):
            reply = enc(sc.get("fail_reply", "-ERR no") + "\r\n")
        elif word == "CAPA":
            reply = enc("+OK\r\n" + "".join(c + "\r\n" for c in sc["capa"]) + ".\r\n") if "capa" in sc else b"-ERR unknown\r\n"
        elif word == "USER":
            user = arg
            reply = b"+OK\r\n"
        elif word == "PASS":
            reply = b"+OK in\r\n" if users.get(user) == arg else b"-ERR refused\r\n"
        elif word == "APOP":
            name, _, digest = arg.partition(" ")
            ok = name in users and hashlib.md5(enc(ts + users[name])).hexdigest() == digest
            reply = b"+OK in\r\n" if ok else b"-ERR refused\r\n"
        elif word == "STAT":
            reply = enc("+OK %d %d\r\n" % (sc.get("stat", len(msgs)), sum(len(m) for m in msgs)))
        elif word == "UIDL":
            lines = sc.get("uidl", ["%d uid-%d" % (i + 1, i + 1) for i in range(len(msgs))])
            if sc.get("uidl_flood"):
                fmt, count = sc["uidl_flood"]
                lines = [fmt % i if "%d" in fmt else fmt for i in range(1, count + 1)] + lines
            reply = enc("+OK\r\n" + "".join(l + "\r\n" for l in lines) + ".\r\n")
        elif word == "RETR":
            n = int(arg)
            reply = (b"+OK %d octets\r\n" % len(msgs[n - 1]) + msgs[n - 1] + b".\r\n") if 0 < n <= len(msgs) else b"-ERR no such message\r\n"
        elif word == "STLS" and sc.get("stls"):
            # Agrees, then answers the handshake with plain text and closes.
            conn.sendall(b"+OK begin TLS\r\n")
            conn.recv(65536)
            conn.sendall(b"this is no TLS\r\n")
            return
        elif word == "DELE":
            reply = b"+OK\r\n"
        elif word == "QUIT":
            conn.sendall(b"+OK bye\r\n")
            return
        else:
            reply = b"-ERR unknown\r\n"
        if word == sc.get("cut"):
            conn.sendall(reply[:len(reply) // 2])
            return
        step = sc.get("chunk", 0) if word == "RETR" else 0
        if step:
            for i in range(0, len(reply), step):
                conn.sendall(reply[i:i + step])
        else:
            conn.sendall(reply)
)PY") + kPeerServeLoop;

class PythonPeer {
public:
  explicit PythonPeer(const char* script) : script_(script) {}
  explicit PythonPeer(const std::string& script) : script_(script) {}

  // Runs the script with args, then the port file's name; false when the
  // peer did not come up within two minutes (the test then fails), which
  // only a peer that hangs needs.
  bool Start(const std::vector<std::string>& args) {
    dir_.Put("peer.py", script_);
    platform::ProcessOptions options;
    options.argv = {"/usr/bin/python3", dir_.Lx("peer.py")};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.argv.insert(options.argv.begin() + 3, dir_.Lx("port"));
    if (!child_.Start(options)) return false;
    // The port file, or the peer's end.
    bool ended = false;
    const bool done = WaitUntil([&] {
      const std::string text = ReadWholeFile(dir_.Lx("port"));
      if (!text.empty()) {
        port_ = std::stoi(text);
        return true;
      }
      int code = 0;
      return ended = child_.Wait(5, code);
    });
    return done && !ended;
  }
  int Port() const { return port_; }

private:
  std::string script_;
  TempDir dir_{"tolvane-peer"};
  platform::ChildProcess child_;
  int port_ = 0;
};

}  // namespace testsupport
