// A Razor2 server for tests, written in Python: a PythonPeer script that
// plays the server-list service or a catalogue server on 127.0.0.1.
#pragma once
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace testsupport {

// Arguments: the JSON scenario file (read at each connection), then the
// port file (PythonPeer), then the log file. The log gets "connect N",
// "command N HEX" (every command's bytes, framing included), "drop N" and
// "close N" lines, N counting connections from 1. Scenario keys (all
// optional):
//   role       "catalogue" (default) or "discovery"
//   greeting   the greeting line (default "sn=C&srl=1&ep4=7542-10" for a
//              catalogue, "sn=D&srl=1" for discovery)
//   servers    discovery: the servers listed after the first line "csl"
//   lines      catalogue: the reply lines to every query (default "p=0"
//              for each query line)
//   drop       catalogue: the first N queries (over all connections) get
//              the connection closed instead of a reply
//   silent     catalogue: no reply to queries
//   chunk      replies (not the greeting) in pieces of this many bytes,
//              50 ms apart
//   drip       replies (not the greeting) a byte every 100 ms
//   endless    catalogue: 4 MiB of reply lines without the end marker, then
//              the connection closes
constexpr const char* kRazorServerScript = R"PY(
import json, os, socket, sys, threading, time
scenario_path, portfile, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
lock = threading.Lock()
state = {"conn": 0, "queries": 0}
def log(text):
    with lock:
        with open(log_path, "ab") as f:
            f.write(text)
def read_command(conn, buf):
    while b"\n.\r\n" not in buf:
        data = conn.recv(4096)
        if not data:
            return None, buf
        buf += data
    end = buf.index(b"\n.\r\n") + 4
    return buf[:end], buf[end:]
def send(conn, data, sc):
    if sc.get("drip"):
        for i in range(len(data)):
            conn.sendall(data[i:i + 1])
            time.sleep(0.1)
    elif sc.get("chunk"):
        step = sc["chunk"]
        for i in range(0, len(data), step):
            conn.sendall(data[i:i + step])
            time.sleep(0.05)
    else:
        conn.sendall(data)
def serve(conn, n):
    sc = json.load(open(scenario_path))
    role = sc.get("role", "catalogue")
    default = "sn=C&srl=1&ep4=7542-10" if role == "catalogue" else "sn=D&srl=1"
    conn.sendall(sc.get("greeting", default).encode("latin-1") + b"\r\n")
    buf = b""
    while True:
        cmd, buf = read_command(conn, buf)
        if cmd is None:
            log(b"close %d\n" % n)
            return
        log(b"command %d %s\n" % (n, cmd.hex().encode()))
        body = cmd[1:-3].decode("latin-1")
        if role == "discovery":
            if body.startswith("a=g"):
                items = ["csl"] + sc.get("servers", [])
                send(conn, ("-" + "".join(i + "\r\n" for i in items) + ".\r\n").encode("latin-1"), sc)
            else:
                send(conn, b"-q\r\n.\r\n", sc)
            continue
        with lock:
            state["queries"] += 1
            q = state["queries"]
        if q <= sc.get("drop", 0):
            log(b"drop %d\n" % n)
            return
        if sc.get("silent"):
            continue
        if sc.get("endless"):
            block = b"p=0&cf=0\r\n" * 6554
            for _ in range(64):
                conn.sendall(block)
            return
        lines = sc.get("lines") or ["p=0" for l in body.split("\r\n") if l]
        send(conn, ("-" + "".join(l + "\r\n" for l in lines) + ".\r\n").encode("latin-1"), sc)
def run(conn, n):
    try:
        serve(conn, n)
    except Exception:
        pass
    finally:
        conn.close()
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(16)
with open(portfile + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(portfile + ".tmp", portfile)
while True:
    c, _ = s.accept()
    with lock:
        state["conn"] += 1
        n = state["conn"]
    log(b"connect %d\n" % n)
    threading.Thread(target=run, args=(c, n), daemon=True).start()
)PY";

// One entry of a RazorServer log.
struct RazorLogEntry {
  std::string event;  // "connect", "command", "drop" or "close"
  int connection = 0;
  std::string bytes;  // the command's bytes
};

// The entries of a log file, in order.
inline std::vector<RazorLogEntry> ReadRazorLog(const std::string& path) {
  std::vector<RazorLogEntry> entries;
  const std::string text = ReadWholeFile(path);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    RazorLogEntry e;
    const size_t a = line.find(' ');
    const size_t b = line.find(' ', a + 1);
    e.event = line.substr(0, a);
    e.connection = std::stoi(line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
    if (b != std::string::npos) e.bytes = FromHex(line.substr(b + 1));
    entries.push_back(e);
  }
  return entries;
}

}  // namespace testsupport
