// Python peers for the BEEP client's tests: a BEEP server on channel 0 and a
// recording HTTP proxy. Both are testsupport::PythonPeer scripts that read
// their scenario (a JSON file) at each connection, so one peer serves every
// case of a suite.
#pragma once
#include <string>

#include "support/PythonPeer.h"

namespace testsupport {

// A BEEP peer on 127.0.0.1. Arguments: scenario file, (port file), log
// file, TLS certificate file, TLS key file. Every byte it receives (after
// TLS, decrypted) is appended to the log. It greets with the TLS profile
// when "tls" is set, reads the client's greeting, then answers each MSG: a
// TLS start request with "<proceed />", the handshake and a new greeting;
// a groupware call (five Base64 fields) with the decoded fields joined by
// "|" as the body. Scenario keys (all optional; texts are Latin-1):
//   tls           true: the greeting offers the TLS profile
//   cert, key     the certificate and key files of this connection's TLS
//                 (default: those given at the start)
//   greeting      raw bytes sent instead of the greeting frame
//   reply         "rpy" (default: RPY with application/tolvane-calendar),
//                 "bare" (no content type), "err" (an ERR frame),
//                 "double" (the reply and a second frame in one write)
//   raw_reply     raw bytes sent instead of every reply
//   split         true: every write is one byte
//   inject        raw bytes sent in the same write as the answer to the TLS
//                 start request, before the handshake
//   close         "accept" (before the greeting), "tls_request" (on the
//                 start request), "call" (on the first call), "cut" (after
//                 half of the first reply)
inline const std::string kBEEPPeerScript = std::string(R"PY(
import base64, json, os, socket, ssl, sys, threading
scenario_path, portfile, log_path, cert, key = sys.argv[1:6]
lock = threading.Lock()
TLS_URI = b"http://iana.org/beep/TLS"

def frame(kw, payload, ctype=None):
    if ctype is not None:
        payload = b"Content-Type: " + ctype + b"\r\n\r\n" + payload
    return b"%s 0 0 . 0 %d\r\n" % (kw, len(payload)) + payload + b"END\r\n"

class Conn:
    def __init__(self, sock, sc):
        self.sock, self.sc, self.buf = sock, sc, b""
    def recv(self):
        d = self.sock.recv(65536)
        if d:
            with lock, open(log_path, "ab") as f:
                f.write(d)
        return d
    def send(self, data):
        if self.sc.get("split"):
            for i in range(len(data)):
                self.sock.sendall(data[i:i + 1])
        else:
            self.sock.sendall(data)
    def read_frame(self):
        while b"\r\n" not in self.buf:
            d = self.recv()
            if not d:
                return None
            self.buf += d
        line, rest = self.buf.split(b"\r\n", 1)
        size = int(line.split(b" ")[5])
        while len(rest) < size + 5:
            d = self.recv()
            if not d:
                return None
            rest += d
        self.buf = rest[size + 5:]
        return rest[:size]

def serve(sock):
    sc = json.load(open(scenario_path))
    enc = lambda t: t.encode("latin-1")
    c = Conn(sock, sc)
    close = sc.get("close", "")
    if close == "accept":
        return
    if "greeting" in sc:
        c.send(enc(sc["greeting"]))
    else:
        offer = b'<profile uri="' + TLS_URI + b'" />' if sc.get("tls") else b""
        c.send(frame(b"RPY", b"<greeting>" + offer + b"</greeting>\r\n", b"application/beep+xml"))
    if c.read_frame() is None:
        return
    first = True
    while True:
        payload = c.read_frame()
        if payload is None:
            return
        if b"<start" in payload:
            if close == "tls_request":
                return
            c.send(frame(b"RPY", b"<proceed />\r\n", b"application/beep+xml") + enc(sc.get("inject", "")))
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(sc.get("cert", cert), sc.get("key", key))
            c.sock = ctx.wrap_socket(c.sock, server_side=True)
            c.send(frame(b"RPY", b"<greeting />\r\n", b"application/beep+xml"))
            if c.read_frame() is None:
                return
            continue
        if close == "call":
            return
        body = payload.split(b"\r\n\r\n", 1)[1][:-2]
        answer = b"|".join(base64.b64decode(f) for f in body.split(b";")) + b"\r\n"
        mode = sc.get("reply", "rpy")
        if "raw_reply" in sc:
            out = enc(sc["raw_reply"])
        elif mode == "bare":
            out = frame(b"RPY", answer)
        elif mode == "err":
            out = frame(b"ERR", b"<error code='550'>refused</error>\r\n", b"application/beep+xml")
        elif mode == "double":
            out = frame(b"RPY", answer, b"application/tolvane-calendar") + frame(b"RPY", b"second\r\n")
        else:
            out = frame(b"RPY", answer, b"application/tolvane-calendar")
        if close == "cut" and first:
            c.send(out[:len(out) // 2])
            return
        first = False
        c.send(out)
)PY") + kPeerServeLoop;

// A recording HTTP proxy on 127.0.0.1. Arguments: scenario file, (port
// file), log file. The request head of each connection is appended to the
// log. Scenario key "mode":
//   "tunnel" (default)  connects to the CONNECT target, waits for the
//                       target's first bytes and sends them in one write
//                       with "HTTP/1.0 200 Connection established" and the
//                       blank line; then relays both ways
//   "refuse"            answers 407 with a page that reads as a BEEP
//                       greeting, and keeps the connection open
//   "flood"             answers "HTTP/1.0 200" and header lines without end
inline const std::string kRecordingProxyScript = std::string(R"PY(
import json, os, socket, sys, threading
scenario_path, portfile, log_path = sys.argv[1:4]
lock = threading.Lock()

def pump(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except Exception:
        pass
    finally:
        try:
            b.shutdown(socket.SHUT_WR)
        except Exception:
            pass

def serve(conn):
    sc = json.load(open(scenario_path))
    head = b""
    while b"\r\n\r\n" not in head:
        d = conn.recv(4096)
        if not d:
            return
        head += d
    with lock, open(log_path, "ab") as f:
        f.write(head)
    mode = sc.get("mode", "tunnel")
    if mode == "refuse":
        page = b"RPY 0 0 . 0 14\r\n<greeting />\r\nEND\r\n"
        conn.sendall(b"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n" + page)
        while conn.recv(4096):
            pass
        return
    if mode == "flood":
        conn.sendall(b"HTTP/1.0 200 OK\r\n")
        try:
            while True:
                conn.sendall(b"X-Filler: " + b"y" * 200 + b"\r\n")
        except Exception:
            return
    target = head.split(b"\r\n")[0].split(b" ")[1].decode()
    host, port = target.rsplit(":", 1)
    up = socket.create_connection((host, int(port)))
    first = up.recv(65536)
    conn.sendall(b"HTTP/1.0 200 Connection established\r\n\r\n" + first)
    t = threading.Thread(target=pump, args=(up, conn), daemon=True)
    t.start()
    pump(conn, up)
    t.join()
    up.close()
)PY") + kPeerServeLoop;

}  // namespace testsupport
