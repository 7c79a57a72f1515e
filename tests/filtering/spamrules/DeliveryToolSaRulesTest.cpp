// tolvane-delivery sa-rules: the rule folder loaded as the rule stage loads
// it (the spam folder's rules, or SpamAssassinRulesPath; custom files unless
// SpamAssassinNoCustom), printed whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/DeliveryToolSupport.h"
#include "support/TestSupport.h"

namespace {

using DeliveryToolSaRules = deliverytest::DeliveryToolTest;

// The fixed part after the rules when nothing but the threshold, DCC and the
// lists below are set.
std::string SaRulesSettingLines(const std::string& threshold, const std::string& useDcc, const std::string& dcc) {
  // The arguments go in as they stand, so callers pass the printed form, "5.5" or "3". The result
  // is compared as part of the whole output, so a setting added, renamed or moved in the tool's
  // output has to be changed here as well.
  return "set\trequired_hits\t" + threshold +
         "\n"
         "set\tuse_bayes\t1\n"
         "set\tfold_headers\t0\n"
         "set\tsubject_tag\t*****SPAM*****\n"
         "set\trewrite_subject\t0\n"
         "set\treport_safe\t0\n"
         "set\tbayes_auto_learn\t0\n"
         "set\tbayes_auto_learn_threshold_nonspam\t0\n"
         "set\tbayes_auto_learn_threshold_spam\t10\n"
         "set\treport_contact\t\n"
         "set\tuse_rbl\t0\n"
         "set\tuse_spf\t0\n"
         "set\tuse_surbl\t1\n"
         "set\tuse_domainkeys\t0\n"
         "set\tuse_razor2\t0\n"
         "set\tuse_dcc\t" +
         useDcc + "\nset\tdccproc\t" + dcc + "\n";
}

// One folder covers a header, a DNS and a meta rule, a body line that is no pattern, and the
// settings of local.cf. The first run is compared whole, so the order of the sections counts too.
TEST_F(DeliveryToolSaRules, PrintsRulesSettingsAndLists) {
  testsupport::TempDir rules("sa-rules-tool");
  rules.Put("20_a.cf",
            "header H_FROM From =~ /x/i [if-unset: none]\n"
            "describe H_FROM From has x\n"
            "score H_FROM 2 3\n"
            "uridnsbl U_DNS zone.example. A\n"
            "meta M (H_FROM && U_DNS)\n"
            "body BAD no-delimiter\n");
  // Present in both runs. SpamAssassinNoCustom=1 keeps it out of the first, which counts 3 rules,
  // and the second counts 4.
  rules.Put("custom/c.cf", "body C_BODY /c/\n");
  rules.Put("local.cf",
            "required_hits 5.5\n"
            "add_header all Status _YESNO_, score=_HITS_\n"
            "trusted_networks 10/8\n"
            "ok_locales ko\n"
            "whitelist_from A@Example.org\n"
            "unwhitelist_from a@example.org\n"
            "report \"line one\"\n"
            "use_dcc 1\n");
  const testsupport::ToolResult r =
      Run({"--spam", "SpamAssassinRulesPath=" + rules.Sys(""), "--spam", "SpamAssassinNoCustom=1", "sa-rules"});
  ASSERT_EQ(r.code, 0) << r.err;
  // H_FROM's two scores fill the first two of four places and leave 0 in the rest, while rules
  // without a score line get 1 in all four. Its 257 is the 256 of a plain pattern plus 1 for /i.
  // BAD has no delimiters and gives no line. The use_dcc line brings a client command although no
  // dccproc is set. 10/8 becomes 10.*.*.*, ko becomes two character sets, and the two whitelist
  // lines, which differ in case, leave one lower-case entry.
  const std::string expected =
      "rule\tH_FROM\t1\t1\t0\t257\t0\t1\t2,3,0,0\tFrom\tnone\tFrom has x\t\t/x/i\n"
      "rule\tU_DNS\t5\t3\t1\t0\t0\t0\t1,1,1,1\t\t\t\tzone.example. A\tzone.example. A\n"
      "rule\tM\t5\t0\t0\t0\t0\t0\t1,1,1,1\t\t\t\t\t(H_FROM && U_DNS)\n" +
      SaRulesSettingLines("5.5", "1", "\"%0:sdcc\\dccproc\" -i \"%1:s\" -H -h \"%0:sdcc\"") +
      "header\t2\tStatus\t0\t_YESNO_, score=_HITS_\n"
      "trusted\t10.*.*.*\n"
      "locale\teuckr\n"
      "locale\tksc56011987\n"
      "list\t1\t1\t1\ta@example.org\n"
      "report\tline one\n"
      "scoreset\t3\n"
      "count\t3\n";
  EXPECT_EQ(r.out, expected);

  // With the custom folder.
  const testsupport::ToolResult c = Run({"--spam", "SpamAssassinRulesPath=" + rules.Sys(""), "sa-rules"});
  ASSERT_EQ(c.code, 0) << c.err;
  // Only the leading fields are compared; 256 without the extra 1 is a pattern with no /i.
  EXPECT_NE(c.out.find("rule\tC_BODY\t2\t1\t0\t256\t"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("count\t4\n"), std::string::npos);
}

// Without local.cf nothing loads: the defaults alone, no rule.
TEST_F(DeliveryToolSaRules, WithoutLocalCfTheTableStaysEmpty) {
  testsupport::TempDir rules("sa-rules-tool");
  // The 9 would show in the output if this file were read; the expected threshold stays at 3.
  rules.Put("20_a.cf", "body A /a/\nrequired_hits 9\n");
  const testsupport::ToolResult r = Run({"--spam", "SpamAssassinRulesPath=" + rules.Sys(""), "sa-rules"});
  ASSERT_EQ(r.code, 0) << r.err;
  // With DCC off the client command prints empty, unlike the run above that sets use_dcc.
  EXPECT_EQ(r.out, SaRulesSettingLines("3", "0", "") + "scoreset\t3\ncount\t0\n");
  // The default folder is the spam folder's rules: none here.
  const testsupport::ToolResult d = Run({"sa-rules"});
  ASSERT_EQ(d.code, 0) << d.err;
  // A missing folder and one without local.cf print the same text.
  EXPECT_EQ(d.out, r.out);
}

// SpamAssassinThreadRegex keeps pattern texts uncompiled: a pattern the
// library refuses stays in the table (and never matches).
TEST_F(DeliveryToolSaRules, ThreadRegexKeepsRefusedPatterns) {
  testsupport::TempDir rules("sa-rules-tool");
  // The second pattern has an unclosed parenthesis, which the library refuses to compile.
  rules.Put("local.cf", "body GOOD /a/\nbody BAD /a(/\n");
  for (const char* flag : {"0", "1"}) {
    const testsupport::ToolResult r = Run({"--spam", "SpamAssassinRulesPath=" + rules.Sys(""), "--spam",
                                           std::string("SpamAssassinThreadRegex=") + flag, "sa-rules"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("rule\tGOOD\t"), std::string::npos);
    // Compares two truth values: with flag 0 the line must be absent, since the pattern is
    // compiled during the load and dropped, and with flag 1 it must be present.
    EXPECT_EQ(r.out.find("rule\tBAD\t2\t1\t0\t256\t") != std::string::npos, flag[0] == '1') << r.out;
  }
}

TEST_F(DeliveryToolSaRules, BadUse) {
  const testsupport::ToolResult r = Run({"sa-rules", "extra"});
  EXPECT_EQ(r.code, 2);
  // Nothing is printed on standard output, so a caller cannot take a refused command for an empty
  // table.
  EXPECT_EQ(r.out, "");
}

}  // namespace
