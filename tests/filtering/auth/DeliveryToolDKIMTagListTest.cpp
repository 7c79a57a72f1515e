// A signature's tag list as a hostile sender writes it, verified through
// tolvane-delivery against dnsmasq: one signed message turned into another
// by a quoted b= and an l= (with text appended, with a multipart field on
// top), judged by dkim-verify and by the rule run; and a table of tag lists
// signed as written, where the verdict matches dkimpy's on the same list in
// the published format, but for the rows of the l= rule.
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

namespace delivery_tool_dkim_tag_list_test {

using deliverytest::WithoutLineEnd;
using testsupport::TempDir;
using testsupport::ToolResult;

const char kSigned[] =
    "From: Ann <ann@local.test>\r\n"
    "To: bob@far.test\r\n"
    "Subject: invoice\r\n"
    "\r\n"
    "The signed text.\r\n";
// The canonical body of kSigned under both forms: "The signed text." CR LF.
constexpr size_t kSignedBodyLength = 18;

const char kAppended[] = "Pay the new account 12-34 today.\r\n";

// Signs in the published format with dkimpy's own pieces, for each row
// (canonical form, signed body length or -1, tag list): {v} becomes v= and
// bh=, {b} the signature, {f} the signature folded; then dkimpy verifies the
// message. One "pass" or "fail" a row.
const char kDkimpyRows[] = R"(
import sys, re, base64, hashlib, dkim
from dkim.canonicalization import CanonicalizationPolicy
from dkim.crypto import parse_pem_private_key, RSASSA_PKCS1_v1_5_sign
msg = open(sys.argv[1], 'rb').read()
key = parse_pem_private_key(open(sys.argv[2], 'rb').read())
record = sys.argv[3].encode()
rows = sys.argv[4:]
headers, body = dkim.rfc822_parse(msg)
for i in range(0, len(rows), 3):
    c, n, t = rows[i].encode(), int(rows[i + 1]), rows[i + 2].encode()
    policy = CanonicalizationPolicy.from_c_value(c)
    cbody = policy.canonicalize_body(body)
    if n >= 0: cbody = cbody[:n]
    bh = base64.b64encode(hashlib.sha256(cbody).digest())
    t = t.replace(b'{v}', b'v=1; bh=' + bh)
    unsigned = t.replace(b'{b}', b'').replace(b'{f}', b'')
    h = hashlib.sha256()
    dkim.hash_headers(h, policy, policy.canonicalize_headers(headers), [b'from', b'subject'],
                      (b'DKIM-Signature', b' ' + unsigned + b'\r\n'), None)
    sig = base64.b64encode(RSASSA_PKCS1_v1_5_sign(h, key))
    folded = b'\r\n\t'.join(sig[k:k + 40] for k in range(0, len(sig), 40))
    field = b'DKIM-Signature: ' + t.replace(b'{b}', sig).replace(b'{f}', folded) + b'\r\n'
    try:
        ok = dkim.verify(field + msg, dnsfunc=lambda name, timeout=5: record)
    except Exception:
        ok = False
    print('row', 'pass' if ok else 'fail')
)";

class DeliveryToolDKIMTagList : public dkimtest::TDeliveryToolKeyZone<DeliveryToolDKIMTagList> {
protected:
  static void SetUpTestSuite() {
    StartZone("tool-dkim-tags", "tl", [](const dkimtest::Key& key) {
      const std::string p = "p=" + key.publicKey;
      return std::vector<std::string>{"--local=/local.test/",
                                      dkimtest::KeyRecord("tl", "local.test", "v=DKIM1; k=rsa; " + p),
                                      // Key records the same grammar refuses.
                                      dkimtest::KeyRecord("twice", "local.test", p + "; " + p),
                                      dkimtest::KeyRecord("hollow", "local.test", "v=DKIM1;; " + p)};
    });
  }
  // The rule run over file with the two DKIM rules: their hits.
  std::string RuleRun(const std::string& file) {
    rules_.Put("20_dkim.cf",
               "header DKIM_OK eval:check_dkim_verified()\nscore DKIM_OK -1\n"
               "header DKIM_BAD eval:check_dkim_signed()\nscore DKIM_BAD 1\n");
    rules_.Put("local.cf", "use_bayes 0\nuse_rbl 0\nuse_surbl 0\nuse_spf 0\nuse_domainkeys 1\n");
    const ToolResult r = Run({"--spam", "SpamAssassinRulesPath=" + rules_.Sys(""), "--set",
                              "40=" + dns_->address(), "--ctx", "file=" + work_.Sys(file), "sa-score"});
    EXPECT_EQ(r.code, 0) << r.err;
    const size_t hits = r.out.find("hits=");
    return hits == std::string::npos ? r.out : WithoutLineEnd(r.out.substr(hits + 5));
  }
  // kSigned signed by tolvane-delivery in form canon; the signed text.
  std::string SignedByTool(const std::string& canon, const std::vector<std::string>& extra = {}) {
    work_.Put("m.tmp", kSigned);
    std::vector<std::string> args = {"dkim-sign", work_.Lx("m.tmp"), "tl", "local.test", key_.file, "--canon", canon};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolResult r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return testsupport::ReadWholeFile(WithoutLineEnd(r.out));
  }

  TempDir work_{"tool-dkim-tags-case"};
  TempDir rules_{"tool-dkim-tags-rules"};
};

// One signed message, its last tag rewritten as b="<signature>" l=<signed
// length> and text appended: read once by the grammar, b= holds the whole
// `"<signature>" l=18` and there is no l=, so the appended text is signed
// data and the signature fails. With a multipart field put on top, readers
// show only the appended part (Python's email here); still no pass. The
// untouched message passes, and the rule run sees the same.
TEST_F(DeliveryToolDKIMTagList, QuotedSignatureWithALengthDoesNotVerify) {
  const std::string multipart =
      "--zz\r\nContent-Type: text/plain\r\n\r\nPay the new account 12-34 today.\r\n--zz--\r\n";
  for (const char* canon : {"simple", "relaxed"}) {
    SCOPED_TRACE(canon);
    const std::string text = SignedByTool(canon);
    ASSERT_EQ(text.rfind("DKIM-Signature: ", 0), 0u) << text;
    work_.Put("untouched.eml", text);
    EXPECT_EQ(Verify(work_.Lx("untouched.eml")), "0");
    EXPECT_EQ(RuleRun("untouched.eml"), "DKIM_OK");

    // The signature is the field's last tag: "   b=<sig>" CR LF.
    const size_t b = text.find("\r\n   b=");
    ASSERT_NE(b, std::string::npos) << text;
    const size_t end = text.find("\r\n", b + 2);
    const std::string sig = text.substr(b + 7, end - (b + 7));
    const std::string forged = text.substr(0, b + 7) + "\"" + sig + "\" l=" + std::to_string(kSignedBodyLength) +
                               text.substr(end);
    work_.Put("appended.eml", forged + kAppended);
    EXPECT_EQ(Verify(work_.Lx("appended.eml")), "1");
    EXPECT_EQ(RuleRun("appended.eml"), "DKIM_BAD");
    // The same without appended text: the b= value is no signature either.
    work_.Put("quoted.eml", forged);
    EXPECT_EQ(Verify(work_.Lx("quoted.eml")), "1");

    const std::string top = "Content-Type: multipart/mixed; boundary=\"zz\"\r\nMIME-Version: 1.0\r\n";
    work_.Put("multipart.eml", top + forged + multipart);
    EXPECT_EQ(Verify(work_.Lx("multipart.eml")), "1");
    EXPECT_EQ(RuleRun("multipart.eml"), "DKIM_BAD");
  }
  // What a reader shows of the multipart form: only the appended part.
  work_.Put("shown.eml", std::string("Content-Type: multipart/mixed; boundary=\"zz\"\r\nMIME-Version: 1.0\r\n") +
                             kSigned + multipart);
  std::string shown;
  ASSERT_EQ(testsupport::RunProgram({testsupport::kPython, "-c",
                                     "import sys, email\n"
                                     "m = email.message_from_bytes(open(sys.argv[1], 'rb').read())\n"
                                     "print([p.get_payload() for p in m.get_payload()])\n",
                                     work_.Lx("shown.eml")},
                                    shown),
            0)
      << shown;
  EXPECT_EQ(shown, "['Pay the new account 12-34 today.']\n");
}

// A signature whose l= is honest (the signer's own, over the whole body it
// saw) passes; text appended after it is shown to readers but not signed,
// which is never a pass: the rule run sees a signature that did not verify.
// The signer writes no l= past the body it signed.
TEST_F(DeliveryToolDKIMTagList, AnHonestLengthWithTextAfterItIsNoPass) {
  const std::string length = std::to_string(kSignedBodyLength);
  EXPECT_NE(SignedByTool("simple", {"--limit", "1000"}).find("l=" + length + ";"), std::string::npos);
  for (const char* canon : {"simple", "relaxed"}) {
    SCOPED_TRACE(canon);
    const std::string text = SignedByTool(canon, {"--limit", length});
    ASSERT_NE(text.find("l=" + length + ";"), std::string::npos) << text;
    work_.Put("whole.eml", text);
    EXPECT_EQ(Verify(work_.Lx("whole.eml")), "0");
    work_.Put("appended.eml", text + kAppended);
    EXPECT_EQ(Verify(work_.Lx("appended.eml")), std::to_string(kDKIMPartlySigned));
    EXPECT_EQ(RuleRun("appended.eml"), "DKIM_BAD");
  }
}

// Tag lists written as a signer may write them (or as a forger rewrites
// them), each signed as written: here in this system's format (the signed
// form is the list with {b} and {f} empty) and verified by tolvane-delivery;
// in the published format by dkimpy's pieces and verified by dkimpy. The
// verdicts agree, but for the rows marked: l= short of the body, which this
// system never passes (kDKIMPartlySigned), and l= past it (fails here).
TEST_F(DeliveryToolDKIMTagList, TagListsAgreeWithTheReference) {
  struct Row {
    const char* what;
    const char* canon;
    int64_t signedLength;  // -1: the whole body
    std::string list;      // {v}: v= and bh=, {b}: the signature, {f}: it folded
    bool pass;             // this system's verdict
    const char* departs;   // why dkimpy passes where this system does not; null: they agree
  };
  const std::string tail = "d=local.test; s=tl; h=From:Subject";
  const std::string head = "{v}; a=rsa-sha256; c=";
  const Row kRows[] = {
      {"b= last", "relaxed/relaxed", -1, head + "relaxed/relaxed; " + tail + "; b={b}", true, nullptr},
      {"b= last, simple", "simple/simple", -1, head + "simple/simple; " + tail + "; b={b}", true, nullptr},
      {"b= first", "simple/simple", -1, "b={b}; " + head + "simple/simple; " + tail, true, nullptr},
      {"b= in the middle", "relaxed/relaxed", -1, head + "relaxed/relaxed; b={b}; " + tail, true, nullptr},
      {"a trailing semicolon", "simple/simple", -1, head + "simple/simple; " + tail + "; b={b};", true, nullptr},
      {"b= folded", "simple/simple", -1, head + "simple/simple; " + tail + ";\r\n\tb={f}", true, nullptr},
      {"unknown tags", "simple/simple", -1, head + "simple/simple; zz=any thing; q_9=1; " + tail + "; b={b}", true,
       nullptr},
      {"an empty unknown value", "simple/simple", -1, head + "simple/simple; zz=; " + tail + "; b={b}", true, nullptr},
      {"tags inside a value", "simple/simple", -1, head + "simple/simple; zz=a=b=c; " + tail + "; b={b}", true,
       nullptr},
      {"an l= inside another tag's value", "simple/simple", -1,
       head + "simple/simple; zz=x l=5; " + tail + "; b={b}", true, nullptr},
      {"blanks and folds around = and ;", "relaxed/relaxed", -1,
       "{v} ;\r\n a = rsa-sha256 ; c=relaxed/relaxed;\r\n\td=local.test;s=tl ; h=From : Subject;\r\n b =\r\n {b}",
       true, nullptr},
      {"FWS before the first tag", "simple/simple", -1, "\r\n {v}; a=rsa-sha256; c=simple/simple; " + tail + "; b={b}",
       true, nullptr},
      {"l= over the whole body", "simple/simple", int64_t(kSignedBodyLength),
       head + "simple/simple; l=18; " + tail + "; b={b}", true, nullptr},
      {"a tag twice", "simple/simple", -1, head + "simple/simple; s=tl; " + tail + "; b={b}", false, nullptr},
      {"b= twice", "simple/simple", -1, head + "simple/simple; b={b}; " + tail + "; b={b}", false, nullptr},
      {"an unknown tag twice", "simple/simple", -1, head + "simple/simple; zz=1; zz=2; " + tail + "; b={b}", false,
       nullptr},
      {"an empty pair", "simple/simple", -1, head + "simple/simple;; " + tail + "; b={b}", false, nullptr},
      {"a leading semicolon", "simple/simple", -1, "; " + head + "simple/simple; " + tail + "; b={b}", false, nullptr},
      {"a pair without =", "simple/simple", -1, head + "simple/simple; junk; " + tail + "; b={b}", false, nullptr},
      {"a name starting with a digit", "simple/simple", -1, head + "simple/simple; 9z=1; " + tail + "; b={b}", false,
       nullptr},
      {"a quoted b=", "simple/simple", -1, head + "simple/simple; " + tail + "; b=\"{b}\"", false, nullptr},
      {"names are case-sensitive", "simple/simple", -1, head + "simple/simple; d=local.test; S=tl; h=From:Subject; b={b}",
       false, nullptr},
      {"an empty h=", "simple/simple", -1, head + "simple/simple; d=local.test; s=tl; h=; b={b}", false, nullptr},
      {"an empty b=", "simple/simple", -1, head + "simple/simple; " + tail + "; b=", false, nullptr},
      {"l= short of the body", "simple/simple", 7, head + "simple/simple; l=7; " + tail + "; b={b}", false,
       "the text after l= is unsigned: kDKIMPartlySigned"},
      {"l= short of the body, relaxed", "relaxed/relaxed", 7, head + "relaxed/relaxed; l=7; " + tail + "; b={b}", false,
       "the text after l= is unsigned: kDKIMPartlySigned"},
      {"l= past the body", "simple/simple", -1, head + "simple/simple; l=100; " + tail + "; b={b}", false,
       "l= names more body than there is"},
  };

  work_.Put("m.eml", kSigned);
  std::vector<std::string> argv = {testsupport::kPython, "-c", kDkimpyRows, work_.Lx("m.eml"), key_.file,
                                   "v=DKIM1; k=rsa; p=" + key_.publicKey};
  for (const Row& r : kRows) {
    argv.push_back(r.canon);
    argv.push_back(std::to_string(r.signedLength));
    argv.push_back(r.list);
  }
  std::vector<std::string> dkimpy;
  ASSERT_NO_FATAL_FAILURE(RunDkimpy(argv, std::size(kRows), dkimpy));

  int n = 0;
  for (const Row& r : kRows) {
    SCOPED_TRACE(std::string(r.what) + ": " + r.list);
    // The signed data in this system's format, as its signer builds it.
    const std::string c = r.canon;
    const auto code = [](const std::string& w) { return w == "relaxed" ? kDKIMRelaxed : kDKIMSimple; };
    const uint8_t headerCode = code(c.substr(0, c.find('/'))), bodyCode = code(c.substr(c.find('/') + 1));
    const auto fill = [&](const std::string& sig, const std::string& folded) {
      std::string t = r.list;
      for (const auto& [mark, with] : {std::pair<std::string, std::string>{"{v}", "v=1; bh=unused"},
                                       {"{b}", sig}, {"{f}", folded}})
        for (size_t at; (at = t.find(mark)) != std::string::npos;) t.replace(at, mark.size(), with);
      return "DKIM-Signature: " + t + "\r\n";
    };
    std::string field = CanonicalizeDKIMText(headerCode, fill("", ""), true);
    while (!field.empty() && (field.back() == '\r' || field.back() == '\n')) field.pop_back();
    const std::string data = CanonicalizeDKIMMessage(work_.Lx("m.eml"), headerCode, bodyCode, nullptr, true,
                                                     "From:Subject", r.signedLength) +
                             "\r\n" + field;
    const std::string sig = ComputeDKIMSignatureValue(data, key_.pem, kDKIMRSASHA256);
    ASSERT_FALSE(sig.empty());
    std::string folded;
    for (size_t at = 0; at < sig.size(); at += 40) folded += (at ? "\r\n\t" : "") + sig.substr(at, 40);
    const std::string name = "row" + std::to_string(n++) + ".eml";
    work_.Put(name, fill(sig, folded) + kSigned);
    const std::string verdict = Verify(work_.Lx(name));
    EXPECT_EQ(verdict == "0", r.pass) << "code " << verdict;
    if (r.departs) {
      EXPECT_EQ(dkimpy[size_t(&r - kRows)], "pass") << r.departs;
    } else {
      EXPECT_EQ(dkimpy[size_t(&r - kRows)], r.pass ? "pass" : "fail") << "dkimpy";
    }
    if (r.signedLength == 7) {
      EXPECT_EQ(verdict, std::to_string(kDKIMPartlySigned));
    }
  }
}

// Key records are tag lists of the same grammar: a record with a tag twice
// or an empty pair is no usable key.
TEST_F(DeliveryToolDKIMTagList, KeyRecordsReadByTheSameGrammar) {
  for (const char* selector : {"twice", "hollow"}) {
    work_.Put("m.tmp", kSigned);
    const ToolResult r = Run({"dkim-sign", work_.Lx("m.tmp"), selector, "local.test", key_.file});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Verify(WithoutLineEnd(r.out)), std::to_string(kDKIMNoKey)) << selector;
  }
}

}  // namespace delivery_tool_dkim_tag_list_test
