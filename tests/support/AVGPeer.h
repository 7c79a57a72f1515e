// A fake AVG daemon for tests: a PythonPeer script on 127.0.0.1 that plays
// the scenario in a JSON file (read anew at each connection) and appends
// every line it receives to a log file. Scenario keys (all optional):
//   mode       "silent": accept and never answer; "close": close at once;
//              "garbage": send the text of "garbage" and close; "trickle":
//              send "2" every 20 ms without a line feed until the client
//              goes away
//   greeting   the greeting's lines (default ["220 AVG daemon ready"])
//   default    the reply lines to a SCAN (default ["200 OK"])
//   files      {"part of the file name": reply lines}: the reply to a SCAN
//              whose line holds that text; the value "silent" answers
//              nothing and keeps the connection open
//   contents   {"text": reply lines}: the same for a SCAN of a file that
//              holds that text (the file named between quotes)
//   chunk      replies are sent in pieces of this many bytes
// Texts are Latin-1.
#pragma once
#include <string>

#include "support/PythonPeer.h"

namespace testsupport {

inline const std::string kFakeAVGScript = std::string(R"PY(
import json, os, socket, sys, threading, time
scenario_path, portfile, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
def send(conn, sc, lines):
    data = "".join(l + "\r\n" for l in lines).encode("latin-1")
    step = sc.get("chunk", 0)
    if step:
        for i in range(0, len(data), step):
            conn.sendall(data[i:i + step])
            time.sleep(0.01)
    else:
        conn.sendall(data)
def hold(conn):
    while conn.recv(4096):
        pass
def serve(conn):
    try:
        sc = json.load(open(scenario_path))
    except Exception:
        sc = {}
    mode = sc.get("mode", "")
    if mode == "silent":
        return hold(conn)
    if mode == "close":
        return
    if mode == "trickle":
        while True:
            conn.sendall(b"2")
            time.sleep(0.02)
        return
    if mode == "garbage":
        conn.sendall(sc.get("garbage", "").encode("latin-1"))
        return
    send(conn, sc, sc.get("greeting", ["220 AVG daemon ready"]))
    f = conn.makefile("rb")
    while True:
        raw = f.readline()
        if not raw:
            return
        with open(log_path, "ab") as log:
            log.write(raw)
        line = raw.decode("latin-1").rstrip("\r\n")
        if line.startswith("SCAN "):
            reply = sc.get("default", ["200 OK"])
            for key, lines in sc.get("files", {}).items():
                if key in line:
                    reply = lines
            if sc.get("contents"):
                try:
                    held = open(line.split('"')[1], "rb").read().decode("latin-1")
                except Exception:
                    held = ""
                for key, lines in sc["contents"].items():
                    if key in held:
                        reply = lines
            if reply == "silent":
                return hold(conn)
            send(conn, sc, reply)
        else:
            send(conn, sc, ["500 unknown command"])
)PY") + kPeerServeLoop;

// The daemon with its scenario and log files in a folder of its own.
class FakeAVGDaemon {
public:
  FakeAVGDaemon() : peer_(kFakeAVGScript) {}
  bool Start(const std::string& scenarioJson = "{}") {
    SetScenario(scenarioJson);
    dir_.Put("log", "");
    return peer_.Start({dir_.Lx("scenario.json"), dir_.Lx("log")});
  }
  void SetScenario(const std::string& json) { dir_.Put("scenario.json", json); }
  // "127.0.0.1:PORT", the form TOLVANE_AVG_ADDRESS takes.
  std::string Address() const { return "127.0.0.1:" + std::to_string(peer_.Port()); }
  std::string Log() const { return ReadWholeFile(dir_.Lx("log")); }

private:
  TempDir dir_{"tolvane-avg"};
  PythonPeer peer_;
};

}  // namespace testsupport
