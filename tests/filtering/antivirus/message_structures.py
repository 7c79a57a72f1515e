# Hostile message structures and what Python's email package (the reference
# reader, policy.default) makes of them. Usage:
#   message_structures.py FOLDER SEED ROUNDS
# writes FOLDER/NNNN.eml (wire form, CR LF lines) for a table of fixed cases
# and then ROUNDS random ones drawn from SEED, and FOLDER/manifest with one
# line per message: "NNNN<TAB>label", then one line per part the reader
# yields (every leaf of the tree): "<TAB>name-hex-or-minus<TAB>bytes-hex<TAB>decoded".
# "decoded" is 1 when the reader decodes the body to bytes (base64,
# uuencode) and 0 when it keeps lines (quoted-printable, unencoded), whose
# last line break the reader gives to the delimiter that follows.
import base64, binascii, email, email.policy, os, quopri, random, sys

folder, seed, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
HEAD = 'From: ann@remote.example\nTo: joe@local.test\nSubject: parts\nMIME-Version: 1.0\n'


def b64lines(data, width=76):
    text = base64.b64encode(data).decode()
    return '\n'.join(text[i:i + width] for i in range(0, len(text), width)) + '\n'


def uu(data, width=45):
    lines = [binascii.b2a_uu(data[i:i + width]).decode().rstrip('\n') for i in range(0, len(data), width)]
    return '\n'.join(lines) + '\n`\nend\n'


def mixed(boundary, parts, head=HEAD, close=True):
    text = head + 'Content-Type: multipart/mixed; boundary="%s"\n\n' % boundary
    for p in parts:
        text += '--%s\n%s\n' % (boundary, p)
    return text + ('--%s--\n' % boundary if close else '')


def attachment(headers, data):
    return headers + 'Content-Transfer-Encoding: base64\n\n' + b64lines(data)


OT = 'Content-Type: application/octet-stream\n'
MARK = b'MZ marked bytes \x00\x01\xfe\xff'

TABLE = [
    ('uuencoded part in spool form', mixed('XYZ', [
        OT + 'Content-Disposition: attachment; filename="u.bin"\nContent-Transfer-Encoding: x-uuencode\n\n'
        'begin 644 u.bin\n' + uu(MARK * 3, 14)])),
    ('a boundary of 300 characters', mixed('b' * 300, [attachment(OT + 'Content-Disposition: attachment; '
                                                                     'filename="report.doc"\n', MARK)])),
    ('a repeated Content-Type in the head', HEAD + 'Content-Type: multipart/mixed; boundary="XYZ"\n'
     'Content-Type: text/plain\n\n--XYZ\n' + attachment(OT + 'Content-Disposition: attachment; filename="a.bin"\n',
                                                        MARK) + '--XYZ--\n'),
    ('a repeated encoding', mixed('XYZ', [OT + 'Content-Disposition: attachment; filename="a.bin"\n'
                                           'Content-Transfer-Encoding: base64\nContent-Transfer-Encoding: 7bit\n\n'
                                           + b64lines(MARK)])),
    ('two Content-Disposition lines', mixed('XYZ', [attachment(
        OT + 'Content-Disposition: attachment; filename="x.exe"\nContent-Disposition: attachment; filename="x.doc"\n',
        MARK)])),
    ('filename* before filename', mixed('XYZ', [attachment(
        OT + "Content-Disposition: attachment; filename*=utf-8''x.exe; filename=\"x.doc\"\n", MARK)])),
    ('filename before filename*', mixed('XYZ', [attachment(
        OT + "Content-Disposition: attachment; filename=\"x.doc\"; filename*=utf-8''x.exe\n", MARK)])),
    ('an encoded word ending in a blank', mixed('XYZ', [attachment(
        OT + 'Content-Disposition: attachment; filename="=?utf-8?q?evil=2Eexe=20?="\n', MARK)])),
    ('sections before the plain form', mixed('XYZ', [attachment(
        OT + "Content-Disposition: attachment; filename*0*=utf-8''evil; filename*1*=.exe; filename=\"evil.pdf\"\n",
        MARK)])),
    ('a trailing dot', mixed('XYZ', [attachment(OT + 'Content-Disposition: attachment; filename="evil.exe."\n',
                                                MARK)])),
    ('sections in mixed charsets', mixed('XYZ', [attachment(
        OT + "Content-Disposition: attachment; filename*0*=iso-8859-1''r%E9; filename*1=sum; "
             "filename*2*=%C3%A9.exe\n", MARK)])),
    ('name against filename', mixed('XYZ', [attachment(
        'Content-Type: application/octet-stream; name="a.exe"\nContent-Disposition: attachment; filename="b.doc"\n',
        MARK)])),
    ('name only', mixed('XYZ', [attachment('Content-Type: application/octet-stream; name="only.exe"\n', MARK)])),
    ('a part without a head', mixed('XYZ', ['body line one\n.dot line\n', attachment(
        OT + 'Content-Disposition: attachment; filename="after.bin"\n', MARK)])),
    ('a boundary that is a prefix of another', mixed('ab', [
        'Content-Type: multipart/mixed; boundary="abc"\n\n--abc\n' +
        attachment(OT + 'Content-Disposition: attachment; filename="in.bin"\n', MARK) + '--abc--\n',
        attachment(OT + 'Content-Disposition: attachment; filename="out.bin"\n', MARK[::-1])])),
    ('an inner level ended by the outer delimiter', mixed('abc', [
        'Content-Type: multipart/mixed; boundary="ab"\n\n--ab\n' +
        attachment(OT + 'Content-Disposition: attachment; filename="in.bin"\n', MARK),
        attachment(OT + 'Content-Disposition: attachment; filename="out.bin"\n', MARK[::-1])])),
    ('nested multiparts and an attached message', mixed('o', [
        'Content-Type: multipart/alternative; boundary="i"\n\n--i\nContent-Type: text/plain\n\nplain\n'
        '--i\nContent-Type: text/html\n\n<b>html</b>\n--i--\n',
        'Content-Type: message/rfc822\n\n' + mixed('m', [attachment(
            OT + 'Content-Disposition: attachment; filename="deep.bin"\n', MARK)], head='Subject: inner\n')])),
    ('a declared boundary never met', HEAD + 'Content-Type: multipart/mixed; boundary="NEVER"\n\n--OTHER\n' +
     attachment(OT + 'Content-Disposition: attachment; filename="hidden.bin"\n', MARK) + '--OTHER--\n'),
    ('no closing delimiter', mixed('XYZ', [attachment(OT + 'Content-Disposition: attachment; filename="a.bin"\n',
                                                      MARK)], close=False)),
    ('base64 in odd lines', mixed('XYZ', [OT + 'Content-Disposition: attachment; filename="odd.bin"\n'
                                               'Content-Transfer-Encoding: base64\n\n' + b64lines(MARK * 5, 7)])),
    ('quoted-printable with soft breaks', mixed('XYZ', [
        'Content-Type: text/plain; name="q.txt"\nContent-Transfer-Encoding: quoted-printable\n\n' +
        quopri.encodestring(b'.starts with a dot ' * 8 + b'\n' + MARK).decode()])),
    ('a multipart without a boundary', HEAD + 'Content-Type: multipart/mixed\n\n--XYZ\n' +
     attachment(OT + 'Content-Disposition: attachment; filename="a.bin"\n', MARK) + '--XYZ--\n'),
    # A boundary holding a colon looks like a header line: a delimiter ends
    # a head all the same, so the part after it keeps its own fields.
    ('a delimiter inside a part\'s head', HEAD + 'Content-Type: multipart/mixed; boundary="a:b"\n\n--a:b\n'
     'Content-Type: text/plain\nContent-Transfer-Encoding: 7bit\nContent-Disposition: inline\n--a:b\n' +
     attachment(OT + 'Content-Disposition: attachment; filename="evil.exe"\n', MARK) + '--a:b--\n'),
]

BCHARS = "abcXYZ0123456789'()+_,-./:=?"
NAMECHARS = 'abcdefXYZ0123456789_-. ()[]'


def rand_name(rnd):
    stem = ''.join(rnd.choice(NAMECHARS) for _ in range(rnd.randint(1, 12)))
    ext = rnd.choice(['.exe', '.doc', '.pdf', '.bin', '.com', ''])
    tail = rnd.choice(['', '', '', '.', ' ', '..', ' .'])
    return stem + ext + tail


def rfc2231(name, charset, sections, rnd):
    raw = name.encode(charset, 'replace')
    enc = ''.join('%%%02X' % b if (b < 48 or b > 122 or rnd.random() < 0.3) else chr(b) for b in raw)
    if sections <= 1:
        return "*=%s''%s" % (charset, enc)
    size = max(1, len(enc) // sections)
    chunks = []
    at = 0
    while at < len(enc):
        cut = min(len(enc), at + size)
        while cut < len(enc) and '%' in enc[cut - 2:cut]:
            cut += 1
        chunks.append(enc[at:cut])
        at = cut
    out = []
    for i, c in enumerate(chunks):
        out.append('*%d*=%s%s' % (i, "%s''" % charset if i == 0 else '', c))
    return out


def name_params(param, name, rnd):
    form = rnd.choice(['plain', 'quoted', '2231', 'sections', 'q', 'b', 'both-star-first', 'both-plain-first'])
    if form == 'plain' and all(c not in name for c in ' ()[];'):
        return ['%s=%s' % (param, name)]
    if form in ('plain', 'quoted'):
        return ['%s="%s"' % (param, name)]
    if form == '2231':
        return [param + rfc2231(name, rnd.choice(['utf-8', 'iso-8859-1']), 1, rnd)]
    if form == 'sections':
        return [param + s for s in rfc2231(name, rnd.choice(['utf-8', 'iso-8859-1']), rnd.randint(2, 4), rnd)]
    if form == 'q':
        return ['%s="=?utf-8?q?%s?="' % (param, ''.join('=%02X' % b for b in name.encode()))]
    if form == 'b':
        return ['%s="=?utf-8?b?%s?="' % (param, base64.b64encode(name.encode()).decode())]
    other = rand_name(rnd)
    star = param + rfc2231(name, 'utf-8', 1, rnd)
    plain = '%s="%s"' % (param, other)
    return [star, plain] if form == 'both-star-first' else [plain, star]


def rand_body(rnd):
    kind = rnd.random()
    if kind < 0.4:
        return bytes(rnd.randrange(256) for _ in range(rnd.randint(0, 300)))
    lines = []
    for _ in range(rnd.randint(1, 6)):
        lines.append(rnd.choice(['.', '..', '.dot', 'From here', 'text', 'begin', '--', '=3D', 'a' * 80]) +
                     ' ' + str(rnd.randint(0, 9999)))
    return ('\n'.join(lines) + '\n').encode()


def rand_leaf(rnd):
    headers = []
    ctype = rnd.choice(['application/octet-stream', 'text/plain', 'image/png', 'text/html'])
    ct = 'Content-Type: ' + ctype
    body = rand_body(rnd)
    if rnd.random() < 0.5:
        name = rand_name(rnd)
        where = rnd.choice(['disposition', 'type', 'both'])
        if where in ('type', 'both'):
            ct += '; ' + '; '.join(name_params('name', name if where == 'type' else rand_name(rnd), rnd))
        if where in ('disposition', 'both'):
            headers.append('Content-Disposition: attachment; ' + '; '.join(name_params('filename', name, rnd)))
            if rnd.random() < 0.2:
                headers.append('Content-Disposition: attachment; filename="%s"' % rand_name(rnd))
    headers.insert(0, ct)
    if rnd.random() < 0.1:
        headers.append('Content-Type: text/plain')
    text_ok = all(b < 128 and b != 13 for b in body) and ctype.startswith('text/')
    cte = rnd.choice(['base64', 'base64', 'quoted-printable'] + (['7bit', None] if text_ok else []))
    if cte:
        headers.append('Content-Transfer-Encoding: ' + cte)
    if cte and rnd.random() < 0.1:
        headers.append('Content-Transfer-Encoding: 7bit')
    if cte == 'base64':
        encoded = b64lines(body, rnd.choice([76, 76, 4, 7, 64, 100]))
    elif cte == 'quoted-printable':
        encoded = quopri.encodestring(body).decode()
        if encoded and not encoded.endswith('\n'):
            encoded += '\n'
    else:
        encoded = body.decode()
    return '\n'.join(headers) + '\n\n' + encoded


def rand_boundary(rnd, parents):
    pick = rnd.random()
    if parents and pick < 0.2:
        return parents[-1] + rnd.choice(BCHARS)
    if parents and pick < 0.3 and len(parents[-1]) > 1:
        return parents[-1][:-1]
    length = rnd.choice([1, 5, 20, 70, 253, 254, 300])
    return ''.join(rnd.choice(BCHARS) for _ in range(length))


def rand_multipart(rnd, depth, parents):
    boundary = rand_boundary(rnd, parents)
    head = 'Content-Type: multipart/%s; boundary="%s"\n' % (rnd.choice(['mixed', 'alternative', 'related']), boundary)
    parts = []
    for _ in range(rnd.randint(1, 4)):
        r = rnd.random()
        if depth < 3 and r < 0.25:
            parts.append(rand_multipart(rnd, depth + 1, parents + [boundary]))
        elif depth < 3 and r < 0.3:
            parts.append('Content-Type: message/rfc822\n\nSubject: inner\n' +
                         rand_multipart(rnd, depth + 1, parents + [boundary]))
        elif r < 0.35:
            parts.append(rand_body(rnd).decode('latin-1').replace('\r', ''))  # a part without a head
        else:
            parts.append(rand_leaf(rnd))
    text = head + '\n' + ('preamble\n' if rnd.random() < 0.3 else '')
    for p in parts:
        text += '--%s\n%s\n' % (boundary, p)
    if rnd.random() < 0.9:
        text += '--%s--\n' % boundary
    if rnd.random() < 0.2:
        text += 'epilogue\n'
    return text


def rand_message(rnd):
    if rnd.random() < 0.15:
        return HEAD + rand_leaf(rnd)
    return HEAD + rand_multipart(rnd, 0, [])


def leaves(msg):
    out = []
    for p in msg.walk():
        if p.is_multipart():
            continue
        name = p.get_filename()
        data = p.get_payload(decode=True) or b''
        cte = p.get('content-transfer-encoding', '').strip().lower()
        decoded = cte in ('base64', 'x-uuencode', 'uuencode', 'uue', 'x-uue')
        out.append(('-' if name is None else name.encode('utf-8', 'surrogateescape').hex(), data.hex(),
                    '1' if decoded else '0'))
    return out


rnd = random.Random(seed)
messages = list(TABLE) + [('random %d of seed %d' % (i, seed), None) for i in range(rounds)]
with open(os.path.join(folder, 'manifest'), 'w') as manifest:
    for index, (label, text) in enumerate(messages):
        if text is None:
            text = rand_message(rnd)
        wire = text.replace('\r\n', '\n').replace('\n', '\r\n').encode('latin-1', 'replace')
        path = os.path.join(folder, '%04d.eml' % index)
        with open(path, 'wb') as f:
            f.write(wire)
        msg = email.message_from_bytes(wire, policy=email.policy.default)
        manifest.write('%04d\t%s\n' % (index, label))
        for name, data, decoded in leaves(msg):
            manifest.write('\t%s\t%s\t%s\n' % (name, data, decoded))
