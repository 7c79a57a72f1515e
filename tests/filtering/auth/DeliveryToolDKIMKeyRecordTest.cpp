// The key record of a signature as a sender's zone may publish it, verified
// through tolvane-delivery against dnsmasq: a table of records, each read
// by the tag-list grammar the signature uses, with the verdict beside
// dkimpy's on the same record and tag list in the published format.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "filtering/auth/DeliveryToolDKIMZone.h"
#include "filtering/auth/DomainKeys.h"
#include "support/DKIMKeys.h"
#include "support/Dnsmasq.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_dkim_key_record_test {

using deliverytest::WithoutLineEnd;
using testsupport::TempDir;
using testsupport::ToolResult;

const char kMessage[] =
    "From: Ann <ann@keys.test>\r\n"
    "To: bob@far.test\r\n"
    "Subject: invoice\r\n"
    "\r\n"
    "The signed text.\r\n";

// For each row (key record, tag list): the tag list signed in the
// published format ({v} becomes v= and bh=, {b} the signature), verified by
// dkimpy against that record. One "pass" or "fail" a row.
const char kDkimpyKeyRows[] = R"(
import sys, base64, hashlib, dkim
from dkim.canonicalization import CanonicalizationPolicy
from dkim.crypto import parse_pem_private_key, RSASSA_PKCS1_v1_5_sign
msg = open(sys.argv[1], 'rb').read()
key = parse_pem_private_key(open(sys.argv[2], 'rb').read())
rows = sys.argv[3:]
headers, body = dkim.rfc822_parse(msg)
policy = CanonicalizationPolicy.from_c_value(b'relaxed/relaxed')
bh = base64.b64encode(hashlib.sha256(policy.canonicalize_body(body)).digest())
for i in range(0, len(rows), 2):
    record, t = rows[i].encode(), rows[i + 1].encode()
    t = t.replace(b'{v}', b'v=1; bh=' + bh)
    h = hashlib.sha256()
    dkim.hash_headers(h, policy, policy.canonicalize_headers(headers), [b'from', b'subject'],
                      (b'DKIM-Signature', b' ' + t.replace(b'{b}', b'') + b'\r\n'), None)
    sig = base64.b64encode(RSASSA_PKCS1_v1_5_sign(h, key))
    field = b'DKIM-Signature: ' + t.replace(b'{b}', sig) + b'\r\n'
    try:
        ok = dkim.verify(field + msg, dnsfunc=lambda name, timeout=5: record)
    except Exception:
        ok = False
    print('row', 'pass' if ok else 'fail')
)";

struct KeyRow {
  const char* selector;
  const char* record;    // "{p}" stands for p= and the public key
  const char* identity;  // the i= tag and its ";", or ""
  uint8_t code;          // what dkim-verify answers
  const char* dkimpy;    // dkimpy's verdict on the same record and tags
};

// Each selector's record, and the signatures over them.
const KeyRow kKeyRows[] = {
    {"plain", "v=DKIM1; k=rsa; {p}", "", kDKIMVerified, "pass"},
    {"bare", "{p}", "", kDKIMVerified, "pass"},
    // v= is the first tag when given, and names this version only.
    {"vlate", "k=rsa; v=DKIM1; {p}", "", kDKIMNoKey, "pass"},
    {"vother", "v=DKIM2; {p}", "", kDKIMNoKey, "fail"},
    // k=: an rsa key only checks these signatures; an unknown type is none.
    {"kdsa", "v=DKIM1; k=dsa; {p}", "", kDKIMNoKey, "fail"},
    {"ked", "v=DKIM1; k=ed25519; {p}", "", kDKIMNoKey, "fail"},
    // h=: the signature's hash (sha256) is listed.
    {"hsha1", "v=DKIM1; h=sha1; {p}", "", kDKIMNoKey, "pass"},
    {"hboth", "v=DKIM1; h=sha1 : sha256; {p}", "", kDKIMVerified, "pass"},
    // s=: mail is "*" or "email".
    {"smail", "v=DKIM1; s=email; {p}", "", kDKIMVerified, "pass"},
    {"sany", "v=DKIM1; s=*; {p}", "", kDKIMVerified, "pass"},
    {"sother", "v=DKIM1; s=other; {p}", "", kDKIMNoKey, "fail"},
    {"slist", "v=DKIM1; s=other:email; {p}", "", kDKIMVerified, "fail"},
    // t=s: an i= of a subdomain of d= is refused; d= itself, or no i=, is
    // not.
    {"tstrict", "v=DKIM1; t=s; {p}", "", kDKIMVerified, "pass"},
    {"tstrict", "v=DKIM1; t=s; {p}", "i=@keys.test; ", kDKIMVerified, "pass"},
    {"tstrict", "v=DKIM1; t=s; {p}", "i=@sub.keys.test; ", kDKIMNoKey, "pass"},
    {"tboth", "v=DKIM1; t=y:s; {p}", "i=ann@sub.keys.test; ", kDKIMNoKey, "pass"},
    {"tloose", "v=DKIM1; t=y; {p}", "i=@sub.keys.test; ", kDKIMVerified, "pass"},
    // An empty p= is a revoked key.
    {"revoked", "v=DKIM1; p=", "", kDKIMKeyRevoked, "fail"},
};

class DeliveryToolDKIMKeyRecord : public dkimtest::TDeliveryToolKeyZone<DeliveryToolDKIMKeyRecord> {
protected:
  static void SetUpTestSuite() { StartZone("tool-dkim-keys", "kr", Zone); }
  // The records of kKeyRows and a few of their own for key.
  static std::vector<std::string> Zone(const dkimtest::Key& key) {
    const std::string p = "p=" + key.publicKey;
    std::vector<std::string> zone = {"--local=/keys.test/"};
    for (const KeyRow& r : kKeyRows)
      if (&r == kKeyRows || std::string(r.selector) != (&r - 1)->selector)
        zone.push_back(dkimtest::KeyRecord(r.selector, "keys.test", Record(r)));
    // Two records of one selector that differ (a second key put beside the
    // first): neither is the key. One record of two strings is one record.
    zone.push_back(dkimtest::KeyRecord("twokeys", "keys.test", "v=DKIM1; " + p));
    zone.push_back(dkimtest::KeyRecord("twokeys", "keys.test", "v=DKIM1; p=" + OtherKey()));
    zone.push_back("--txt-record=split._domainkey.keys.test,v=DKIM1; ," + p);
    // A selector that is an alias of another's record (a key kept by a
    // provider): the answer holds the alias, then the one TXT record.
    zone.push_back("--cname=alias._domainkey.keys.test,plain._domainkey.keys.test");
    return zone;
  }
  static std::string Record(const KeyRow& r) {
    std::string text = r.record;
    const size_t at = text.find("{p}");
    if (at != std::string::npos) text.replace(at, 3, "p=" + key_.publicKey);
    return text;
  }
  // A key other than key_: its public key with one character changed.
  static std::string OtherKey() {
    std::string other = key_.publicKey;
    other[other.size() / 2] = other[other.size() / 2] == 'A' ? 'B' : 'A';
    return other;
  }
  static std::string Tags(const std::string& selector, const std::string& identity) {
    return "{v}; a=rsa-sha256; c=relaxed/relaxed; d=keys.test; s=" + selector + "; " + identity +
           "h=From:Subject; b={b}";
  }
  // kMessage signed in this system's format with the tag list; the verdict
  // of dkim-verify.
  std::string SignAndVerify(const std::string& tags, int n) {
    const auto fill = [&](const std::string& sig) {
      std::string t = tags;
      t.replace(t.find("{v}"), 3, "v=1; bh=unused");
      t.replace(t.find("{b}"), 3, sig);
      return "DKIM-Signature: " + t + "\r\n";
    };
    work_.Put("m.eml", kMessage);
    std::string field = CanonicalizeDKIMText(kDKIMRelaxed, fill(""), true);
    while (!field.empty() && (field.back() == '\r' || field.back() == '\n')) field.pop_back();
    const std::string data = CanonicalizeDKIMMessage(work_.Lx("m.eml"), kDKIMRelaxed, kDKIMRelaxed, nullptr, true,
                                                     "From:Subject", -1) +
                             "\r\n" + field;
    const std::string sig = ComputeDKIMSignatureValue(data, key_.pem, kDKIMRSASHA256);
    EXPECT_FALSE(sig.empty());
    const std::string name = "row" + std::to_string(n) + ".eml";
    work_.Put(name, fill(sig) + kMessage);
    return Verify(work_.Lx(name));
  }

  TempDir work_{"tool-dkim-keys-case"};
};

// Each record's verdict, and dkimpy's on the same record: a pass here is a
// pass there but for one row. dkimpy is the looser reader of a few tags (it
// takes v= in any place, leaves h= and t=s unread): on those rows this
// verifier refuses where dkimpy passes. It reads s= as one word, where the
// grammar has a list: "other:email" holds "email", so the key serves mail.
TEST_F(DeliveryToolDKIMKeyRecord, RecordsTableBesideDkimpy) {
  work_.Put("m.eml", kMessage);
  std::vector<std::string> argv = {testsupport::kPython, "-c", kDkimpyKeyRows, work_.Lx("m.eml"), key_.file};
  for (const KeyRow& r : kKeyRows) {
    argv.push_back(Record(r));
    argv.push_back(Tags(r.selector, r.identity));
  }
  std::vector<std::string> dkimpy;
  ASSERT_NO_FATAL_FAILURE(RunDkimpy(argv, std::size(kKeyRows), dkimpy));
  int n = 0;
  for (const KeyRow& r : kKeyRows) {
    SCOPED_TRACE(std::string(r.selector) + ": " + r.record + " " + r.identity);
    const std::string verdict = SignAndVerify(Tags(r.selector, r.identity), n);
    EXPECT_EQ(verdict, std::to_string(r.code));
    EXPECT_EQ(dkimpy[size_t(n)], r.dkimpy) << "dkimpy";
    ++n;
  }
}

// Several records of one selector that differ are no key; one record of
// several strings is one record, read whole; an alias's name in the answer
// is no record of the key.
TEST_F(DeliveryToolDKIMKeyRecord, SeveralRecordsAreNoKey) {
  EXPECT_EQ(SignAndVerify(Tags("twokeys", ""), 100), std::to_string(kDKIMNoKey));
  EXPECT_EQ(SignAndVerify(Tags("split", ""), 101), std::to_string(kDKIMVerified));
  EXPECT_EQ(SignAndVerify(Tags("alias", ""), 102), std::to_string(kDKIMVerified));
}

}  // namespace delivery_tool_dkim_key_record_test
