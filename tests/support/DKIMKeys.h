// Domain-key test material: RSA keys made once by openssl (PKCS#1 PEM, the
// public key as the Base64 of its SubjectPublicKeyInfo), the dnsmasq
// records that publish them, and a small Python reference of the signed
// data this system builds, for openssl to sign.
#pragma once
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace dkimtest {

struct Key {
  std::string pem;        // "-----BEGIN RSA PRIVATE KEY-----" ... as openssl writes it
  std::string base64;     // the PEM body on one line
  std::string publicKey;  // Base64 SubjectPublicKeyInfo on one line
  std::string file;       // the PEM file (Linux path)
};

// The Base64 body of PEM text on one line.
inline std::string PEMBody(const std::string& pem) {
  std::string out;
  size_t pos = 0;
  while (pos < pem.size()) {
    size_t end = pem.find('\n', pos);
    if (end == std::string::npos) end = pem.size();
    const std::string line = pem.substr(pos, end - pos);
    if (line.find("-----") == std::string::npos)
      for (char c : line)
        if (c != '\r') out += c;
    pos = end + 1;
  }
  return out;
}

// A fresh key of bits in folder (empty pem when openssl failed).
inline Key MakeKey(const std::string& folder, const std::string& name, int bits) {
  Key k;
  k.file = folder + "/" + name + ".pem";
  std::string out;
  if (testsupport::RunProgram({testsupport::kOpenSSL, "genrsa", "-traditional", "-out", k.file, std::to_string(bits)},
                              out) != 0)
    return k;
  k.pem = testsupport::ReadWholeFile(k.file);
  k.base64 = PEMBody(k.pem);
  std::string pub;
  if (testsupport::RunProgram({testsupport::kOpenSSL, "rsa", "-in", k.file, "-pubout"}, pub) == 0) {
    // openssl writes "writing RSA key" on standard error, mixed in here.
    const size_t begin = pub.find("-----BEGIN PUBLIC KEY-----");
    k.publicKey = begin == std::string::npos ? std::string() : PEMBody(pub.substr(begin));
  }
  return k;
}

// The Base64 of a file's bytes, on one line.
inline std::string Base64OfFile(const std::string& path) {
  std::string out;
  testsupport::RunProgram({testsupport::kOpenSSL, "base64", "-A", "-in", path}, out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The signed data of a message as this system builds it, for signatures
// with the default list (or the names given) and dots removed:
//   python3 -c kSignedData FILE SELECTOR DOMAIN CANON T X NAMES > OUT
inline constexpr char kSignedData[] = R"PY(
import re, sys
path, sel, dom, canon, t, x, names = sys.argv[1:8]
def canonical(text, header):
    if canon == 'simple':
        return text
    if canon == 'relaxed':
        s = text.replace(b'\t', b' ')
        if header:
            s = s.replace(b'\r\n', b'')
            i = s.find(b':')
            if i >= 0:
                s = s[:i].replace(b' ', b'').lower() + b':' + s[i + 1:].lstrip(b' ')
        s = re.sub(b' +', b' ', s)
    else:
        s = text.replace(b'\t', b'').replace(b' ', b'')
        if header and b'\n' in s[:-1]:
            s = s.replace(b'\r\n', b'')
    return s.rstrip(b' \t\r\n') + b'\r\n'
lines = open(path, 'rb').read().split(b'\n')
if lines and lines[-1] == b'':
    lines.pop()
lines = [l[:-1] if l.endswith(b'\r') else l for l in lines]
fields, i = [], 0
while i < len(lines) and lines[i] != b'':
    raw = lines[i] + b'\r\n'
    i += 1
    while i < len(lines) and lines[i][:1] in (b' ', b'\t'):
        raw += lines[i] + b'\r\n'
        i += 1
    fields.append(raw)
body_lines = lines[i + 1:]
if not names:
    names = ('From:Sender:Reply-To:Subject:Date:Message-ID:To:Cc:MIME-Version:Content-Type:'
             'Content-Transfer-Encoding:Content-ID:Content-Description::In-Reply-To:References')
head, h, used = b'', [], {}
for name in names.split(':'):
    if not name:
        continue
    found = [f for f in fields if f.lower().startswith(name.lower().encode() + b':')]
    if not found:
        continue
    h.append(name)
    n = used.get(name.lower(), 0)
    used[name.lower()] = n + 1
    if n < len(found):
        head += canonical(found[len(found) - 1 - n], True)
once = ('from sender reply-to to cc bcc subject date message-id in-reply-to references mime-version '
        'content-type content-transfer-encoding content-disposition content-id content-description').split()
for name in names.split(':'):
    name = name.strip()
    if name.lower() in once and name.lower() not in [n.strip().lower() for n in h]:
        h.append(name)
head += b'\r\n'
body, kept = b'', 0
for l in body_lines:
    empty = l == b''
    if l.startswith(b'.'):
        l = l[1:]
    body += canonical(l + b'\r\n', False)
    if not empty:
        kept = len(body)
body = body[:kept]
field = ('DKIM-Signature: a=rsa-sha1; t=%s; x=%s; s=%s; d=%s; c=%s/%s; q=dns; h=%s;\r\n   b=\r\n'
         % (t, x, sel, dom, canon, canon, ':'.join(h))).encode()
field = canonical(field, True).rstrip(b'\r\n')
sys.stdout.buffer.write(head + body + b'\r\n' + field)
)PY";

// dnsmasq options publishing key at SELECTOR._domainkey.DOMAIN with extra
// tags before p= (the record's text as one string).
inline std::string KeyRecord(const std::string& selector, const std::string& domain, const std::string& text) {
  return "--txt-record=" + selector + "._domainkey." + domain + "," + text;
}

}  // namespace dkimtest
