#!/usr/bin/env python3
# Seed inputs for the fuzz targets, from the MIME tests' message corpus:
# whole messages for the walk, header fields and values for the header
# targets, bodies for quoted-printable and HTML, plus the examples of the
# standards. Usage: seeds.py OUTPUT_FOLDER (one sub-folder per target).
import os, subprocess, sys
from email import message_from_bytes, policy

out = sys.argv[1]
here = os.path.dirname(os.path.abspath(__file__))
messages = os.path.join(out, 'messages')
os.makedirs(messages, exist_ok=True)
subprocess.run([sys.executable, os.path.join(here, '..', 'support', 'mail_corpus.py'), messages], check=True)

seeds = {t: [] for t in ('encoded_words', 'quoted_printable', 'header_field', 'parameter', 'address',
                         'mime_walk', 'html')}

rfc2047 = [b'=?US-ASCII?Q?Keith_Moore?= <moore@cs.utk.edu>',
           b'=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?= <keld@dkuug.dk>',
           b'=?ISO-8859-1?Q?Andr=E9?= Pirard <PIRARD@vm1.ulg.ac.be>',
           b'=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?= =?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=',
           b'(=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=)', b'=?utf-8?q?=?=', b'=?x?B?====?=']
rfc5322 = [b'Mary Smith <mary@x.test>, jdoe@example.org, Who? <one@y.test>',
           b'<boss@nil.test>, "Giant; \\"Big\\" Box" <sysservices@example.net>',
           b'A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;',
           b'Undisclosed recipients:;', b'Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>']
params = [b'text/plain; charset=us-ascii (Plain text)', b'text/plain; charset="us-ascii"',
          b'multipart/mixed; boundary="simple boundary"', b'attachment; filename*=UTF-8\'\'a%20b.txt',
          b'application/octet-stream; name="a;b.bin"; x=']

for name in sorted(os.listdir(messages)):
    if not name.endswith('.eml'):
        continue
    data = open(os.path.join(messages, name), 'rb').read()
    seeds['mime_walk'].append(data)
    head = data.split(b'\r\n\r\n', 1)[0]
    seeds['header_field'].append(b'\x08' + head + b'\r\n')
    msg = message_from_bytes(data, policy=policy.compat32)
    for part in msg.walk():
        for key, value in part.items():
            raw = value.encode('utf-8', 'surrogateescape') if isinstance(value, str) else bytes(value)
            seeds['encoded_words'].append(b'\x00' + raw)
            seeds['parameter'].append(b'\x00' + raw)
            seeds['address'].append(b'\x03' + raw)
        payload = part.get_payload(decode=False)
        if isinstance(payload, str):
            body = payload.encode('utf-8', 'surrogateescape')
            if part.get('Content-Transfer-Encoding', '').lower() == 'quoted-printable':
                seeds['quoted_printable'].append(body)
            if part.get_content_subtype() == 'html':
                seeds['html'].append(part.get_payload(decode=True) or b'')
for v in rfc2047:
    seeds['encoded_words'] += [b'\x00' + v, b'\x01' + v, b'\x06' + v]
for v in rfc5322:
    seeds['address'] += [b'\x00' + v, b'\x07' + v]
for v in params:
    seeds['parameter'] += [b'\x00' + v, b'\x80' + v]
seeds['quoted_printable'] += [b'a=3D41=\r\nb', b'=', b'%4', b'a=b&c=d+e%21&a=%E9']
seeds['html'] += [b'<p>Caf&eacute;&nbsp;<br>x</p>', b'<' * 50 + b'&#' * 50, b'<!-- <script>a<b</script>']

for target, items in seeds.items():
    folder = os.path.join(out, target)
    os.makedirs(folder, exist_ok=True)
    for i, item in enumerate(items):
        with open(os.path.join(folder, '%04d' % i), 'wb') as f:
            f.write(item)
