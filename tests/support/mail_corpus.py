#!/usr/bin/env python3
# The message corpus of the MIME tests and the fuzz seeds: for each message
# NAME.eml (spool form: CR LF, dot-stuffed) and, from Python's own walk
# (get_payload(decode=True), get_content_charset), NAME.plain and NAME.all
# (the normalized text of the text/plain and text/* parts) and NAME.info
# (last text/* part id, its charset, last text/plain id, its charset). Part
# ids are derived as the walker numbers parts.
#
# Usage: mail_corpus.py OUTPUT_FOLDER
import sys, os, re
from email.message import EmailMessage
from email import policy, message_from_bytes
out = sys.argv[1]

def spool(msg, end_dot):
    data = msg.as_bytes(policy=policy.SMTP)
    lines = data.split(b'\r\n')
    if lines and lines[-1] == b'':
        lines.pop()
    lines = [b'.' + l if l.startswith(b'.') else l for l in lines]
    if end_dot:
        lines.append(b'.')
    return b'\r\n'.join(lines) + b'\r\n'

def leaves(part, pid, top):
    if part.get_content_maintype() == 'multipart':
        for i, sub in enumerate(part.get_payload(), 1):
            yield from leaves(sub, pid + '.' + str(i), False)
    elif part.get_content_type() == 'message/rfc822':
        inner = part.get_payload()[0]
        if inner.get_content_maintype() == 'multipart':
            for i, sub in enumerate(inner.get_payload(), 1):
                yield from leaves(sub, pid + '.' + str(i), False)
        else:
            yield inner, pid
    else:
        yield part, pid if pid else '.1'

def norm(s):
    s = s.replace('\r\n', '\n')
    s = re.sub('\n+', '\n', s)
    return s.strip('\n')

def save(name, msg, end_dot=False):
    with open(os.path.join(out, name + '.eml'), 'wb') as f:
        f.write(spool(msg, end_dot))
    parsed = message_from_bytes(spool(msg, False).replace(b'\r\n..', b'\r\n.'), policy=policy.default)
    plain, alltext, info = [], [], ['', '', '', '']
    for part, pid in leaves(parsed, '', True):
        if part.get_content_maintype() != 'text':
            continue
        cs = part.get_content_charset()
        text = part.get_payload(decode=True).decode(cs or 'ascii')
        alltext.append(norm(text))
        info[0:2] = [pid[1:], cs or '']
        if part.get_content_type() == 'text/plain':
            plain.append(norm(text))
            info[2:4] = [pid[1:], cs or '']
    for ext, parts in (('plain', plain), ('all', alltext)):
        with open(os.path.join(out, name + '.' + ext), 'wb') as f:
            f.write(norm('\n'.join(parts)).encode('utf-8'))
    with open(os.path.join(out, name + '.info'), 'w') as f:
        f.write('\t'.join(info))

def text_msg(body, charset, cte, subtype='plain'):
    m = EmailMessage()
    m.set_content(body, subtype=subtype, charset=charset, cte=cte)
    return m

latin = 'Grüße aus Köln, café crème.\n.Eine Zeile mit Punkt.\n..zwei Punkte\nEnde.\n'
cyr = 'Привет, мир! Съешь же ещё этих мягких французских булок.\nВторая строка.\n'
thai = 'สวัสดีครับ ภาษาไทย\nบรรทัดที่สอง\n'
jp = '日本語のテキストです。\n二行目。\n'
zh = '中文文本，第二句。\n第二行。\n'
ko = '한국어 텍스트입니다.\n둘째 줄.\n'

# multipart/alternative: plain (quoted-printable) and html.
m = EmailMessage(); m['Subject'] = 'alt'
m.set_content(latin, charset='utf-8', cte='quoted-printable')
m.add_alternative('<p>Gr&uuml;&szlig;e <b>Köln</b></p>\n', subtype='html', charset='utf-8', cte='8bit')
save('alternative', m)

# multipart/mixed inside multipart/related, a named attachment.
inner = EmailMessage()
inner.set_content(cyr, charset='koi8-r', cte='8bit')
inner.add_attachment(b'\x00\x01binary\xff' * 40, maintype='application', subtype='octet-stream', filename='data.bin')
rel = EmailMessage(); rel['Subject'] = 'related'
rel.make_related()
rel.attach(inner)
rel.add_related(b'GIF89a' + bytes(range(256)), maintype='image', subtype='gif', cid='<img1@x>')
save('related', rel)

# message/rfc822 inside multipart/mixed.
enclosed = EmailMessage(); enclosed['Subject'] = 'inner'
enclosed.set_content(cyr, charset='utf-8', cte='quoted-printable')
enclosed.add_alternative('<p>html</p>\n', subtype='html')
outer = EmailMessage(); outer['Subject'] = 'outer'
outer.set_content(latin, charset='iso-8859-1', cte='base64')
outer.add_attachment(enclosed)
save('rfc822', outer)

# Single parts in several charsets and encodings.
save('latin_b64', text_msg(latin, 'iso-8859-1', 'base64'))
save('latin_qp', text_msg(latin, 'windows-1252', 'quoted-printable'))
save('cyr_8bit', text_msg(cyr, 'koi8-r', '8bit'), end_dot=True)
save('cyr_1251_qp', text_msg(cyr, 'windows-1251', 'quoted-printable'))
save('thai_qp', text_msg(thai, 'tis-620', 'quoted-printable'))
save('thai_8bit', text_msg(thai, 'tis-620', '8bit'))
save('jp_8bit', text_msg(jp, 'euc-jp', '8bit'))
save('sjis_qp', text_msg(jp, 'shift_jis', 'quoted-printable'))
save('zh_8bit', text_msg(zh, 'gb2312', '8bit'))
save('ko_qp', text_msg(ko, 'euc-kr', 'quoted-printable'))
save('utf8_8bit', text_msg(cyr + jp + thai, 'utf-8', '8bit'))
save('utf8_b64', text_msg(cyr * 3 + jp * 3, 'utf-8', 'base64'))
save('koi8_b64', text_msg(cyr * 3, 'koi8-r', 'base64'))
save('thai_b64', text_msg(thai * 5, 'tis-620', 'base64'))
# Examples of the MIME and message format standards.
rfc_multipart = (b'From: Nathaniel Borenstein <nsb@bellcore.com>\nTo: Ned Freed <ned@innosoft.com>\n'
    b'Date: Sun, 21 Mar 1993 23:56:48 -0800 (PST)\nSubject: Sample message\nMIME-Version: 1.0\n'
    b'Content-type: multipart/mixed; boundary="simple boundary"\n\n'
    b'This is the preamble.  It is to be ignored, though it\nis a handy place for composition agents to include an\n'
    b'explanatory note to non-MIME conformant readers.\n\n--simple boundary\n\n'
    b'This is implicitly typed plain US-ASCII text.\nIt does NOT end with a linebreak.\n--simple boundary\n'
    b'Content-type: text/plain; charset=us-ascii\n\nThis is explicitly typed plain US-ASCII text.\n'
    b'It DOES end with a linebreak.\n\n--simple boundary--\n\nThis is the epilogue.  It is also to be ignored.\n')
save('std_multipart', message_from_bytes(rfc_multipart, policy=policy.default))
rfc_simple = (b'From: John Doe <jdoe@machine.example>\nTo: Mary Smith <mary@example.net>\nSubject: Saying Hello\n'
    b'Date: Fri, 21 Nov 1997 09:55:06 -0600\nMessage-ID: <1234@local.machine.example>\n\n'
    b'This is a message just to say hello.\nSo, "Hello".\n')
save('std_simple', message_from_bytes(rfc_simple, policy=policy.default), end_dot=True)
# RFC 2045's Content-Type forms: a comment after the value, a quoted value.
save('std_comment', message_from_bytes(b'MIME-Version: 1.0\nContent-type: text/plain; charset=us-ascii (Plain text)\n\n'
    b'A body whose type carries a comment.\n', policy=policy.default))
save('std_quoted', message_from_bytes(b'MIME-Version: 1.0\nContent-Type: text/plain; charset="us-ascii"\n\n'
    b'A body whose charset is quoted.\n', policy=policy.default), end_dot=True)
save('big5_qp', text_msg('繁體中文文本。\n第二行。\n', 'big5', 'quoted-printable'))

# Named text attachments next to the body.
m = EmailMessage(); m['Subject'] = 'named'
m.set_content('Body text.\n', charset='us-ascii', cte='7bit')
m.add_attachment('Attached notes.\n', subtype='plain', filename='notes.txt')
m.add_attachment(latin, subtype='plain', charset='iso-8859-1', cte='quoted-printable', filename='brief.txt')
save('named', m)
