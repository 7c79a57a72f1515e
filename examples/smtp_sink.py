#!/usr/bin/python3
"""A small SMTP sink on loopback, from Python's standard library alone.

usage: smtp_sink.py PORTFILE OUTDIR

Listens on 127.0.0.1 on a free port, writes the port number to PORTFILE,
answers the SMTP dialogue (no AUTH, no TLS) and stores each message it takes
as OUTDIR/<n>.eml, with its dot-stuffing undone, after a first line
"X-Envelope: <sender> -> <recipients>". Runs until it is killed.
"""
import os
import socketserver
import sys
import threading

PORTFILE, OUTDIR = sys.argv[1], sys.argv[2]
counter = [0]
lock = threading.Lock()


class Session(socketserver.StreamRequestHandler):
    def reply(self, text):
        self.wfile.write(text.encode() + b"\r\n")
        self.wfile.flush()

    def handle(self):
        self.reply("220 sink ready")
        sender, recipients = "", []
        while True:
            line = self.rfile.readline(4096)
            if not line:
                return
            verb = line[:4].upper()
            if verb in (b"EHLO", b"HELO"):
                self.reply("250 sink")
            elif verb == b"MAIL":
                sender, recipients = line[10:].strip().decode("latin-1"), []
                self.reply("250 OK")
            elif verb == b"RCPT":
                recipients.append(line[8:].strip().decode("latin-1"))
                self.reply("250 OK")
            elif verb == b"DATA":
                self.reply("354 go ahead")
                data = []
                while True:
                    chunk = self.rfile.readline(1 << 20)
                    if not chunk or chunk == b".\r\n":
                        break
                    data.append(chunk[1:] if chunk.startswith(b".") else chunk)
                with lock:
                    counter[0] += 1
                    name = os.path.join(OUTDIR, "%d.eml" % counter[0])
                with open(name, "wb") as f:
                    f.write(("X-Envelope: %s -> %s\r\n" % (sender, " ".join(recipients))).encode("latin-1"))
                    f.writelines(data)
                self.reply("250 OK stored")
            elif verb == b"QUIT":
                self.reply("221 bye")
                return
            else:
                self.reply("250 OK")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Session)
with open(PORTFILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORTFILE + ".tmp", PORTFILE)
server.serve_forever()
