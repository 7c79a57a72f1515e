// The Python peer that stands in for a remote server in the tests of the
// automation objects' remote mode: an HTTP server on a free loopback port
// that records every request and answers from a table.
#pragma once

// argv: log file, port file, reply file. Each request is read with
// xmlrpc.client.loads and logged as "method<TAB>param..."; the reply file
// holds lines "Member<TAB>reply"; a member without a line answers ""
// (Create "17").
inline constexpr const char* kRecorderPeer = R"PY(
import http.server, os, sys, xmlrpc.client
logfile, portfile, replyfile = sys.argv[1], sys.argv[2], sys.argv[3]

def replies():
    table = {'Create': '17'}
    if os.path.exists(replyfile):
        for line in open(replyfile, encoding='latin-1').read().split('\n'):
            if '\t' in line:
                k, v = line.split('\t', 1)
                table[k] = v
    return table

def esc(t):
    return t.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;')

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    disable_nagle_algorithm = True
    def log_message(self, *a):
        pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        params, method = xmlrpc.client.loads(body)
        with open(logfile, 'a', encoding='utf-8') as f:
            f.write('\t'.join([method] + [str(p) for p in params]) + '\n')
        reply = replies().get(method.split('->', 1)[-1], '')
        data = ('<methodResponse><params><param><value>%s</value></param></params></methodResponse>'
                % esc(reply)).encode('utf-8')
        self.send_response(200)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
with open(portfile + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + '.tmp', portfile)
server.serve_forever()
)PY";

