# Hostile message structures and what Python's email package (the reference
# reader, policy.default) makes of them. Usage:
#   message_structures.py FOLDER SEED ROUNDS [SYNTAX_ROUNDS]
# writes FOLDER/NNNN.eml (wire form) for a table of fixed cases, then ROUNDS
# random ones drawn from SEED that vary values (CR LF lines), then
# SYNTAX_ROUNDS random ones that vary the syntax of the structure (quoting,
# comments, folding, parameter names, RFC 2231 forms, repeated parameters,
# blank forms of a name beside another, a disposition without a type,
# type spelling, every message/* kind, boundaries on leaves, line ends CR,
# LF and CR LF, messages inside messages), and FOLDER/manifest with one
# line per message: "NNNN<TAB>label", then one line per part the reader
# yields (every leaf of the tree): "<TAB>name-hex-or-minus<TAB>bytes-hex<TAB>decoded".
# "decoded" is 1 when the reader decodes the body to bytes (base64,
# uuencode) and 0 when it keeps lines (quoted-printable, unencoded), whose
# last line break the reader gives to the delimiter that follows.
import base64, binascii, email, email.policy, os, quopri, random, sys

#   message_structures.py --read FILE...
# prints, for each file, a line "FILE" and its parts' lines as the manifest
# gives them.
reading = sys.argv[1] == '--read'
if not reading:
    folder, seed, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    syntax_rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 0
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
    # Structures readers read each in their own way, or this walk once read
    # otherwise than the reference reader.
    ('a comment before an attached message\'s type', mixed('XYZ', [
        'Content-Type: (fwd) message/rfc822\n\nSubject: in\n' + attachment(OT + 'Content-Disposition: attachment; '
                                                                      'filename="in.exe"\n', MARK)])),
    ('a comment on a delivery status', mixed('XYZ', [
        'Content-Type: message/delivery-status (x)\n\nSubject: in\n' + attachment(
            OT + 'Content-Disposition: attachment; filename="in.exe"\n', MARK)])),
    ('an attachment in a delivery status\'s block', mixed('XYZ', [
        'Content-Type: message/delivery-status\n\nReporting-MTA: dns; a.example\n\n'
        'Content-Disposition: attachment; filename="in.exe"\nContent-Transfer-Encoding: base64\n' + b64lines(MARK)])),
    ('a message without a type in a digest', HEAD + 'Content-Type: multipart/digest; boundary="D"\n\n--D\n\n'
     'Subject: in\n' + attachment(OT + 'Content-Disposition: attachment; filename="in.exe"\n', MARK) + '--D--\n'),
    ('an encoding with a blank after it', mixed('XYZ', [
        OT + 'Content-Disposition: attachment; filename="a.exe"\nContent-Transfer-Encoding: base64 \n\n' +
        b64lines(MARK)])),
    ('an encoding begun on a continuation line', mixed('XYZ', [
        OT + 'Content-Disposition: attachment; filename="a.exe"\nContent-Transfer-Encoding:\n base64\n\n' +
        b64lines(MARK)])),
    ('name sections out of order', mixed('XYZ', [attachment(
        OT + "Content-Disposition: attachment; filename*1=\"ee.exe\"; filename*2*=x; filename*0*=utf-8''ab\n",
        MARK)])),
    ('a boundary ending in a backslash', HEAD + 'Content-Type: multipart/mixed; boundary="XY\\\\"; x=1\n\n--XY\\\n' +
     attachment(OT + 'Content-Disposition: attachment; filename="a.exe"\n', MARK) + '--XY\\--\n'),
    ('a comment before the = of a section', mixed('XYZ', [attachment(
        OT + "Content-Disposition: attachment; filename*0* (c)= utf-8''tab%09nam; filename*1*=e.exe\n", MARK)])),
    ('an attachment after lines ended by a CR alone', (HEAD.replace('\n', '\r\n') +
     'Content-Type: multipart/mixed; boundary="XYZ"\r\n\r\n--XYZ\r\nContent-Type: text/plain\r\n\r\nhello\r'
     '--XYZ\rContent-Type: application/octet-stream; name="cr.exe"\rContent-Transfer-Encoding: base64\r\r' +
     b64lines(MARK).replace('\n', '\r') + '--XYZ--\r').encode()),
    ('a quote mark in a bare boundary', HEAD + "Content-Type: multipart/mixed; boundary=a'b\n\n--a'b\n" +
     attachment(OT + 'Content-Disposition: attachment; filename="q.exe"\n', MARK) + "--a'b--\n"),
    ('a first boundary section empty after its charset', HEAD + "Content-Type: multipart/mixed; "
     "boundary*0*=utf-8''; boundary*1=XY; boundary*2*=Z\n\n--XYZ\nContent-Type: text/plain\n\n--Z\n" +
     attachment(OT + 'Content-Disposition: attachment; filename="z.exe"\n', MARK) + '--Z--\n--XYZ--\n'),
    ('a comment on a digest\'s type', HEAD + 'Content-Type: multipart/digest (c); boundary="D"\n\n--D\n\n'
     'Subject: in\n' + attachment(OT + 'Content-Disposition: attachment; filename="in.exe"\n', MARK) + '--D--\n'),
    ('8-bit bytes inside an encoded word', mixed('XYZ', [attachment(
        OT + 'Content-Disposition: attachment; filename="=?utf-8?q?r\xc3\x83=A9sum=2Eexe?="\n', MARK)])),
    ('base64 one character past whole groups', mixed('XYZ', [
        OT + 'Content-Disposition: attachment; filename="odd.exe"\nContent-Transfer-Encoding: base64\n\n' +
        b64lines(MARK + b'!') + 'A\n'])),
    ('quoted-printable with an = of no hexadecimal digits', mixed('XYZ', [
        'Content-Type: text/plain; name="q.exe"\nContent-Transfer-Encoding: quoted-printable\n\nMZ=Yb=3D\n'])),
    ('a delimiter inside a part\'s head', HEAD + 'Content-Type: multipart/mixed; boundary="a:b"\n\n--a:b\n'
     'Content-Type: text/plain\nContent-Transfer-Encoding: 7bit\nContent-Disposition: inline\n--a:b\n' +
     attachment(OT + 'Content-Disposition: attachment; filename="evil.exe"\n', MARK) + '--a:b--\n'),
    ('a pad that does not complete its base64 group', mixed('XYZ', [
        OT + 'Content-Disposition: attachment; filename="pad.exe"\nContent-Transfer-Encoding: base64\n\n' +
        b64lines(MARK * 3) + '-- 8=4=2b--\n'])),
    ('lone pads in base64 one character past whole groups', mixed('XYZ', [
        OT + 'Content-Disposition: attachment; filename="pads.exe"\nContent-Transfer-Encoding: base64\n\n' +
        b64lines(MARK * 3) + 'AB=CD\nEF=GHI\n'])),
    ('a plain section 0, an encoded section 1 and a plain name', mixed('XYZ', [attachment(
        'Content-Type: application/octet-stream; name*0="evil"; name*1*=%2Eexe; name="evil.pdf"\n', MARK)])),
    ('8-bit bytes in an encoded section after a plain first one', mixed('XYZ', [attachment(
        OT + "Content-Disposition: attachment; filename*0=r; filename*1*=%E9sum%E9.exe\n", MARK)])),
    ('a boundary in sections that is itself in double quotes', HEAD + "Content-Type: multipart/mixed; "
     "boundary*0*=utf-8''%22XY; boundary*1=\"Z\\\"\"\n\n--\"XYZ\"\n" +
     attachment(OT + 'Content-Disposition: attachment; filename="q.exe"\n', MARK) + '--"XYZ"--\n'),
    ('a quoted boundary that is itself in double quotes', HEAD + 'Content-Type: multipart/mixed; '
     'boundary="\\"XYZ\\""\n\n--"XYZ"\n' +
     attachment(OT + 'Content-Disposition: attachment; filename="q.exe"\n', MARK) + '--"XYZ"--\n'),
    ('a closing delimiter right after a delimiter', HEAD + 'Content-Type: multipart/mixed; boundary="B"\n\n--B\n'
     'Content-Type: text/plain\n\nhello\n--B\n--B--\n' +
     attachment(OT + 'Content-Disposition: attachment; filename="after.exe"\n', MARK) + '--B--\n'),
    ('a multipart body with a closing delimiter and no other', HEAD + 'Content-Type: multipart/mixed; '
     'boundary="B"\nContent-Disposition: attachment; filename="only.exe"\nContent-Transfer-Encoding: base64\n\n' +
     b64lines(MARK) + '--B--\n'),
    ('a preamble, a closing delimiter, then a part', HEAD + 'Content-Type: multipart/mixed; boundary="B"\n\n'
     'preamble\n--B--\n--B\n' + attachment(OT + 'Content-Disposition: attachment; filename="pre.exe"\n', MARK) +
     '--B--\n'),
    ('a named message without a type whose body looks like parts', HEAD.replace('MIME-Version: 1.0\n', '') +
     'Content-Disposition: attachment; filename="search.exe"\nContent-Transfer-Encoding: base64\n\n'
     '--XXXX\ncontent-abcd: e\n\n' + b64lines(MARK)),
    ('a named text message without a type whose body looks like parts', HEAD.replace('MIME-Version: 1.0\n', '') +
     'Content-Disposition: attachment; filename="search.txt"\n\nMZ marked\n--XXXX\ncontent-abcd: e\n\nbytes\n'),
    # A rewrite that meets one part of the name, where a reader meets a
    # second the walk does not read as a reader does.
    ('a delivery status with a comment after a part of the same name', mixed('XYZ', [
        'Content-Type: text/plain; name="a.exe"\n\nhello\n', 'Content-Type: message/delivery-status (x)\n\n'
        'Subject: in\n' + attachment(OT + 'Content-Disposition: attachment; filename="a.exe"\n', MARK)])),
    # A disposition without a type, and a blank form of a name beside
    # another: Python finds the parameters where the type would stand, and
    # takes the first plain name.
    ('a disposition without a type', mixed('XYZ', [attachment(OT + 'Content-Disposition: filename="evil.exe"\n',
                                                              MARK)])),
    ('a bare name in a disposition without a type', mixed('XYZ', [attachment(
        OT + 'Content-Disposition: FileName=evil.exe; size=3\n', MARK)])),
    ('a disposition without a type beside a name', mixed('XYZ', [attachment(
        'Content-Type: application/octet-stream; name="a.txt"\nContent-Disposition: filename=evil.exe\n', MARK)])),
    ('an empty filename before another', mixed('XYZ', [attachment(
        OT + 'Content-Disposition: attachment; filename=""; filename="evil.exe"\n', MARK)])),
    ('a blank filename* after a filename', mixed('XYZ', [attachment(
        'Content-Type: application/octet-stream; name="readme.txt"\n'
        "Content-Disposition: attachment; filename=\"evil.exe\"; filename*=utf-8''%20\n", MARK)])),
    ('an empty filename* before a filename', mixed('XYZ', [attachment(
        'Content-Type: application/octet-stream; name="readme.txt"\n'
        "Content-Disposition: filename*=utf-8''; filename=\"evil.exe\"\n", MARK)])),
    ('a blank filename beside a name', mixed('XYZ', [attachment(
        'Content-Type: application/octet-stream; name="evil.exe"\nContent-Disposition: attachment; filename=" "\n',
        MARK)])),
    ('a part of the same name beyond the depth walked', mixed('XYZ', [
        attachment(OT + 'Content-Disposition: attachment; filename="deep.exe"\n', MARK),
        ''.join('Content-Type: multipart/mixed; boundary="d%d"\n\n--d%d\n' % (i, i) for i in range(70)) +
        attachment(OT + 'Content-Disposition: attachment; filename="deep.exe"\n', MARK[::-1]) +
        ''.join('--d%d--\n' % i for i in reversed(range(70)))])),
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
    form = rnd.choice(['plain', 'quoted', '2231', 'sections', 'q', 'b', 'both-star-first', 'both-plain-first',
                       'blank-star'])
    if form == 'blank-star':
        # A blank or empty RFC 2231 form before or after the name.
        blank = param + "*=utf-8''" + rnd.choice(['', '%20'])
        return rnd.choice([[blank, '%s="%s"' % (param, name)], ['%s="%s"' % (param, name), blank]])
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



# ---- Random structures that vary the syntax ----
# The structure is written in the many ways the grammar allows (and a few
# it does not): the reference reader decides what the parts are.

# Between the items of a structured field: blanks, folding and comments.
GAPS = ['', ' ', ' ', '  ', '\t', '\n ', '\n\t', ' (c) ', '(x)', ' (a (nested \\( ) b) ', '\n (folded comment)\n ']
TOKEN_CHARS = set('abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789' "!#$%&'*+-.^_`{|}~")
# Boundaries: characters that need quoting too, a blank inside.
SYN_BCHARS = BCHARS + '"\\ '
# Leaf boundaries of characters outside base64's alphabet, so a delimiter
# line inside base64 text leaves the decoded bytes alone.
LEAF_BOUNDARIES = ['_._', '-.-', '_', '(:)', '-_-_-']
SYN_NAMES = ['evil.exe', 'a b.pdf', 'q"uote.exe', 'back\\slash.com', 'semi;colon.exe', 'paren(1).exe',
             'r\u00e9sum\u00e9.exe', 'report.doc', 'boundary=x.exe', 'name.bin', '=?x?.exe', 'tab\tname.exe']


# How often a message strays into what readers read each in their own way
# (set per message, so some messages are plain and some are odd throughout).
ODD = [0.1]


def odd(rnd):
    return rnd.random() < ODD[0]


# Blanks and folding every reader takes alike; comments only in odd messages
# (a comment before a name or a type is read each reader its own way).
PLAIN_GAPS = [g for g in GAPS if '(' not in g]


def gap(rnd, p=0.5):
    if rnd.random() >= p:
        return rnd.choice(['', ' '])
    return rnd.choice(GAPS if odd(rnd) else PLAIN_GAPS)


def any_case(rnd, text):
    r = rnd.random()
    if r < 0.5:
        return text
    if r < 0.7:
        return text.upper()
    return ''.join(c.upper() if rnd.random() < 0.5 else c for c in text)


def quoted(rnd, value):
    out = '"'
    for c in value:
        # A needless quoted pair now and then (in odd messages: readers
        # differ on one inside an encoded word).
        out += '\\' + c if c in '"\\' or (rnd.random() < 0.03 and odd(rnd)) else c
    return out + '"'


def value_text(rnd, value):
    if value and all(c in TOKEN_CHARS for c in value) and rnd.random() < 0.5:
        return value
    return quoted(rnd, value)


def pct(rnd, data):
    out = ''
    for b in data:
        if chr(b) in TOKEN_CHARS and chr(b) not in "%'*" and rnd.random() > 0.3:
            out += chr(b)
        else:
            out += ('%%%02X' if rnd.random() < 0.7 else '%%%02x') % b
    return out


def param(rnd, attribute, value_written):
    if odd(rnd):
        return attribute + gap(rnd) + '=' + gap(rnd) + value_written
    return attribute + '=' + value_written


def rfc2231_params(rnd, attribute, value):
    """value in an RFC 2231 form: one encoded value, or sections (encoded or
    not) in any order."""
    charset = rnd.choice(['utf-8', 'UTF-8', 'us-ascii', 'iso-8859-1', ''])
    language = rnd.choice(['', '', 'en', 'de-CH'])
    codec = 'latin-1' if charset == 'iso-8859-1' else 'utf-8'
    data = value.encode(codec, 'replace')
    if rnd.random() < 0.4:
        return [param(rnd, attribute + '*', "%s'%s'%s" % (charset, language, pct(rnd, data)))]
    # An empty section (readers keep or drop it) only in odd messages.
    low, high = (0, len(data)) if odd(rnd) or len(data) < 2 else (1, len(data) - 1)
    cuts = sorted(set(rnd.randint(low, high) for _ in range(rnd.randint(1, 3))))
    chunks = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
    out = []
    for i, chunk in enumerate(chunks):
        text = chunk.decode(codec, 'replace')
        plain_ok = all(32 <= ord(c) < 127 for c in text) and (i > 0 or rnd.random() < 0.3)
        if plain_ok and rnd.random() < 0.4:
            out.append(param(rnd, '%s*%d' % (attribute, i), value_text(rnd, text)))
        else:
            prefix = "%s'%s'" % (charset, language) if i == 0 else ''
            out.append(param(rnd, '%s*%d*' % (attribute, i), prefix + pct(rnd, chunk)))
    if rnd.random() < 0.3:
        rnd.shuffle(out)
    return out


def encoded_word(rnd, value):
    data = value.encode('utf-8')
    if rnd.random() < 0.5:
        return '=?%s?b?%s?=' % (any_case(rnd, 'utf-8'), base64.b64encode(data).decode())
    return '=?utf-8?%s?%s?=' % (rnd.choice('qQ'), ''.join(
        chr(b) if chr(b).isalnum() and rnd.random() < 0.5 else '=%02X' % b for b in data))


def value_params(rnd, attribute, value, decoy):
    """The parameter attribute carrying value, in one of its forms, with
    decoys whose names hold or end in attribute's and a repetition now and
    then."""
    form = rnd.random()
    if form < 0.45:
        params = [param(rnd, any_case(rnd, attribute), value_text(rnd, value))]
    elif form < 0.8:
        params = rfc2231_params(rnd, any_case(rnd, attribute), value)
    elif attribute != 'boundary':
        params = [param(rnd, attribute, quoted(rnd, encoded_word(rnd, value)))]
    else:
        params = [param(rnd, attribute, quoted(rnd, value))]
    r = rnd.random() if odd(rnd) else 1
    if r < 0.1 or 0.3 <= r < 0.5:
        params.append(param(rnd, attribute, value_text(rnd, value)))  # repeated, same value
    elif r < 0.18:
        params.append(param(rnd, attribute, value_text(rnd, decoy)))  # repeated, another value
    elif r < 0.24:
        params.insert(0, param(rnd, attribute, value_text(rnd, decoy)))
    elif r < 0.3:
        params += rfc2231_params(rnd, attribute, decoy)  # a second RFC 2231 form
    elif attribute in ('name', 'filename') and r < 0.7:
        # A blank or empty form beside the name: an RFC 2231 one after it or
        # before it, or an empty plain one before it.
        blank = rnd.choice(["utf-8''", "utf-8''%20", "''%20%20", "us-ascii'en'%09"])
        if r < 0.57:
            params.append(param(rnd, attribute + '*', blank))
        elif r < 0.64:
            params.insert(0, param(rnd, attribute + '*', blank))
        else:
            params.insert(0, param(rnd, attribute, rnd.choice(['""', '" "'])))
    for _ in range(rnd.choice([0, 0, 1, 2])):
        name = rnd.choice(['x-' + attribute, 'n' + attribute, attribute + 'x', attribute + '-1', attribute[:-1],
                           attribute + '*x', 'x'])
        written = value_text(rnd, decoy) if name != 'x' else quoted(rnd, attribute + '=' + decoy)
        params.insert(rnd.randint(0, len(params)), param(rnd, name, written))
    return params


def field(rnd, name, value, params):
    text = any_case(rnd, name) + ':' + gap(rnd, 0.3) + value
    for p in params:
        text += gap(rnd, 0.3) + ';' + gap(rnd, 0.3) + p
    if rnd.random() < 0.05:
        text += ';'
    return text + '\n'


def media_type(rnd, mtype):
    t, s = (any_case(rnd, x) for x in mtype.split('/'))
    r = rnd.random()
    if r < 0.6:
        return t + '/' + s
    if r < 0.8 or not odd(rnd):
        return t + '/' + s + rnd.choice([' (c)', '(fwd)', '\t(x)', ' (a;b)', '\n (folded)'])
    if r < 0.85:
        return t + '/' + s + rnd.choice([' (c)', '(fwd)', ' (a/b)', '\t(x)', ' (a;b)', '\n (folded)'])
    if r < 0.9:
        return rnd.choice(['(c)', '(c) ']) + t + '/' + s + rnd.choice(['', ' (a/b)'])
    if r < 0.95:
        return t + rnd.choice([' / ', '/ ', ' /', '(c)/']) + s
    return t + '/' + s + ' '


def syn_boundary(rnd, parents):
    if parents and rnd.random() < 0.2:
        return parents[-1] + rnd.choice(BCHARS)
    length = rnd.choice([1, 3, 8, 20, 70])
    text = ''.join(rnd.choice(SYN_BCHARS if rnd.random() < 0.2 else BCHARS) for _ in range(length))
    if rnd.random() < 0.1:
        text = ' ' + text
    return text.rstrip(' ') or 'b'


def syn_body_lines(rnd, boundary=None):
    lines = [rnd.choice(['text', 'From here', '.dot', '--', 'begin', 'a' * 30]) + ' %d' % rnd.randint(0, 99)
             for _ in range(rnd.randint(1, 4))]
    if boundary is not None:
        for line in rnd.sample(['--' + boundary, '--' + boundary + '--', '--' + boundary], rnd.randint(1, 2)):
            lines.insert(rnd.randint(0, len(lines)), line)
    return '\n'.join(lines) + '\n'


def syn_leaf(rnd):
    mtype = rnd.choice(['application/octet-stream', 'text/plain', 'image/png', 'text/html', 'application/x-msdownload'])
    ct_params, head = [], ''
    if mtype.startswith('text/') and rnd.random() < 0.4:
        ct_params += value_params(rnd, 'charset', rnd.choice(['utf-8', 'us-ascii']), 'iso-8859-1')
    if rnd.random() < 0.7:
        name, decoy = rnd.sample(SYN_NAMES, 2)
        where = rnd.choice(['type', 'disposition', 'both', 'both-differ'])
        if where != 'disposition':
            ct_params += value_params(rnd, 'name', decoy if where == 'both-differ' else name, decoy)
        if where != 'type':
            params = value_params(rnd, 'filename', name, decoy)
            if rnd.random() < 0.1:
                # No disposition type: the field begins with a parameter.
                head += field(rnd, 'Content-Disposition', params[0], params[1:])
            else:
                head += field(rnd, 'Content-Disposition', rnd.choice(['attachment', 'ATTACHMENT', 'inline', 'x-any']),
                              params)
    leaf_boundary = rnd.choice(LEAF_BOUNDARIES) if rnd.random() < 0.15 else None
    if leaf_boundary:
        ct_params.insert(rnd.randint(0, len(ct_params)), param(rnd, 'boundary', value_text(rnd, leaf_boundary)))
    rnd.shuffle(ct_params) if rnd.random() < 0.2 else None
    head = field(rnd, 'Content-Type', media_type(rnd, mtype), ct_params) + head
    if rnd.random() < 0.3 or not mtype.startswith('text/'):
        data = MARK + bytes(rnd.randrange(256) for _ in range(rnd.randint(0, 60)))
        lines = b64lines(data, rnd.choice([76, 8, 20])).split('\n')[:-1]
        if leaf_boundary:
            for line in rnd.sample(['--' + leaf_boundary, '--' + leaf_boundary + '--'], rnd.randint(1, 2)):
                lines.insert(rnd.randint(0, len(lines)), line)
        cte = any_case(rnd, 'base64') + (rnd.choice([' ', ' (c)', '\t']) if odd(rnd) else '')
        body = '\n'.join(lines) + '\n'
    else:
        cte = rnd.choice([None, '7bit', '7BIT', 'quoted-printable'])
        body = syn_body_lines(rnd, leaf_boundary)
    if cte:
        head += any_case(rnd, 'Content-Transfer-Encoding') + ':' + (rnd.choice(['\n ', '\n\t']) if odd(rnd) else rnd.choice([' ', '', '\t'])) + cte + '\n'
    return head + '\n' + body


MESSAGE_KINDS = ['rfc822', 'rfc822', 'global', 'news', 'partial', 'external-body', 'disposition-notification',
                 'x-anything', 'delivery-status']


def syn_message_part(rnd, depth, parents):
    kind = rnd.choice(MESSAGE_KINDS)
    params = value_params(rnd, 'name', 'fwd.eml', 'other.eml') if rnd.random() < 0.2 else []
    head = field(rnd, 'Content-Type', media_type(rnd, 'message/' + kind), params)
    if rnd.random() < 0.15:
        head += 'Content-Transfer-Encoding: ' + rnd.choice(['7bit', '8bit', 'binary', 'base64']) + '\n'
    return head + '\n' + syn_inner_message(rnd, depth + 1, parents)


def syn_inner_message(rnd, depth, parents):
    head = 'Subject: inner %d\n' % depth
    r = rnd.random()
    if depth < 4 and r < 0.4:
        return head + syn_multipart(rnd, depth, parents)
    if depth < 4 and r < 0.6:
        return head + syn_message_part(rnd, depth, parents)
    return head + syn_leaf(rnd)


def syn_multipart(rnd, depth, parents):
    boundary = syn_boundary(rnd, parents)
    decoy = syn_boundary(rnd, parents)
    subtype = rnd.choice(['mixed', 'mixed', 'alternative', 'related', 'digest', 'x-other'])
    head = field(rnd, 'Content-Type', media_type(rnd, 'multipart/' + subtype),
                 value_params(rnd, 'boundary', boundary, decoy))
    parts = []
    for _ in range(rnd.randint(1, 3)):
        r = rnd.random()
        if depth < 4 and r < 0.2:
            parts.append(syn_multipart(rnd, depth + 1, parents + [boundary]))
        elif depth < 4 and r < 0.4:
            parts.append(syn_message_part(rnd, depth, parents + [boundary]))
        elif depth < 4 and subtype == 'digest' and r < 0.5:
            parts.append('\n' + syn_inner_message(rnd, depth + 1, parents + [boundary]))  # a message by default
        else:
            parts.append(syn_leaf(rnd))
    text = head + '\n'
    if rnd.random() < 0.3:
        # The decoy's delimiters, for a reader that takes the decoy's value.
        text += '--%s\nContent-Type: text/plain\n\ndecoy\n' % decoy
    for p in parts:
        text += '--%s%s\n%s\n' % (boundary, rnd.choice(['', '', ' ', '\t']), p)
    if rnd.random() < 0.9:
        text += '--%s--\n' % boundary
    if rnd.random() < 0.2:
        text += '--%s--\n' % decoy
    return text


def line_ends(rnd, text):
    """text's line ends (LF) made CR LF, LF or CR: the same for the message, or each its own."""
    r = rnd.random()
    if r < 0.4:
        return text.replace('\n', '\r\n')
    if r < 0.55:
        return text
    if r < 0.7:
        return text.replace('\n', '\r')
    out = ''
    for c in text:
        # A CR ending one line and an LF ending the next would be one line end.
        out += c if c != '\n' else rnd.choice(['\r\n', '\r'] if out.endswith('\r') else ['\r\n', '\n', '\r'])
    return out


def syn_message(rnd):
    ODD[0] = rnd.choice([0, 0, 0, 0.03, 0.1, 0.3])
    r = rnd.random()
    if r < 0.1:
        body = syn_leaf(rnd)
    elif r < 0.25:
        body = syn_message_part(rnd, 0, [])
    else:
        body = syn_multipart(rnd, 0, [])
    return line_ends(rnd, HEAD + body)


def leaves(msg):
    out = []
    for p in msg.walk():
        if p.is_multipart():
            continue
        name = p.get_filename()
        data = p.get_payload(decode=True) or b''
        # As the reader decodes: the field's value as it stands.
        cte = str(p.get('content-transfer-encoding', '')).lower()
        decoded = cte in ('base64', 'x-uuencode', 'uuencode', 'uue', 'x-uue')
        out.append(('-' if name is None else name.encode('utf-8', 'surrogateescape').hex(), data.hex(),
                    '1' if decoded else '0'))
    return out


if reading:
    for path in sys.argv[2:]:
        with open(path, 'rb') as f:
            msg = email.message_from_bytes(f.read(), policy=email.policy.default)
        sys.stdout.write(path + '\n' + ''.join('\t%s\t%s\t%s\n' % leaf for leaf in leaves(msg)))
    sys.exit(0)

rnd = random.Random(seed)
messages = list(TABLE) + [('random %d of seed %d' % (i, seed), None) for i in range(rounds)] + [
    ('syntax %d of seed %d' % (i, seed), 'syntax') for i in range(syntax_rounds)]
with open(os.path.join(folder, 'manifest'), 'w') as manifest:
    for index, (label, text) in enumerate(messages):
        if text is None:
            text = rand_message(rnd)
        if text == 'syntax':
            wire = syn_message(rnd).encode('utf-8')
        elif isinstance(text, bytes):  # a table case with its own line ends
            wire = text
        else:
            wire = text.replace('\r\n', '\n').replace('\n', '\r\n').encode('latin-1', 'replace')
        path = os.path.join(folder, '%04d.eml' % index)
        with open(path, 'wb') as f:
            f.write(wire)
        msg = email.message_from_bytes(wire, policy=email.policy.default)
        manifest.write('%04d\t%s\n' % (index, label))
        for name, data, decoded in leaves(msg):
            manifest.write('\t%s\t%s\t%s\n' % (name, data, decoded))
