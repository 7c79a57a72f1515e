// tolvane-delivery's commands on header edits and the small delivery
// services, each run once on a real installation: the edits chained on one
// message, template lines as the library writes them, the quota warning as
// delivery receives it, the size limit of an account, a counter file, and
// bad use.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/ApiTestSupport.h"
#include "core/AccountRecord.h"
#include "core/DomainUnit.h"
#include "core/StructureUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "delivery/context/MessageHeaderEdits.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/ToolSupport.h"

namespace delivery_tool_headers_test {

namespace fs = std::filesystem;
using testsupport::ToolResult;

using deliverytest::LinuxForm;
using deliverytest::WithoutLineEnd;

class DeliveryToolHeaders : public deliverytest::DeliveryToolTest {
protected:
  void SetUp() override {
    DeliveryToolTest::SetUp();
    AddJoe([](TUserSettings& joe) { TUserSettings::User::kMaxMessageSize.Set(joe.bytes, 10); });
  }
  testsupport::TempDir work{"tolvane-dtool-headers"};
};

TEST_F(DeliveryToolHeaders, EditsChainOnOneMessageAndEachOldFileIsDeleted) {
  work.Put("m.eml", "From: a@local.test\r\nX-Spam-Flag: YES\r\nX-Spam-Score: 7\r\n\r\nbody\r\n");
  // The editors do not make the temporary folder.
  const std::string temp = ConfigText(22);
  fs::create_directories(LinuxForm(temp));

  const ToolResult set = Run({"set-header", work.Sys("m.eml"), "X-Priority: ", "1", "--add", "--delete-old"});
  ASSERT_EQ(set.code, 0) << set.err;
  const std::string first = WithoutLineEnd(set.out);
  EXPECT_EQ(first.rfind(temp, 0), 0u) << first;
  EXPECT_FALSE(fs::exists(work.Lx("m.eml")));

  const ToolResult removed = Run({"remove-header", first, "X-Spam-*", "--mask", "--delete-old"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  const std::string second = WithoutLineEnd(removed.out);
  EXPECT_NE(second, first);
  EXPECT_FALSE(fs::exists(LinuxForm(first)));

  const ToolResult inserted = Run({"insert-header", second, "X-Priority: ", "5"});
  ASSERT_EQ(inserted.code, 0) << inserted.err;
  const std::string third = WithoutLineEnd(inserted.out);
  EXPECT_TRUE(fs::exists(LinuxForm(second)));  // without --delete-old
  EXPECT_EQ(testsupport::ReadWholeFile(LinuxForm(third)),
            "From: a@local.test\r\nX-Priority: 1\r\nX-Priority: 5\r\n\r\nbody\r\n");
}

TEST_F(DeliveryToolHeaders, ServicesAnswerAsTheLibraryDoes) {
  // Template lines: the bytes the library writes in this process.
  work.Put("t.txt", "Gr\xC3\xBC\xC3\x9F" "e\n.dot\n");
  const ToolResult t = Run({"template", work.Sys("t.txt"), "0", "iso-8859-1", "--no-context"});
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, TemplateLinesText(work.Sys("t.txt"), nullptr, 0, "iso-8859-1"));
  EXPECT_EQ(t.out, "R3L832UgIA0K\r\nLmRvdA0K\r\n");  // "Gr\xFC\xDF" "e  \r\n" and ".dot\r\n"

  // The quota warning from the tool's context, as delivery receives it.
  fs::create_directories(work.Lx("captured"));
  const ToolResult q =
      Run({"--capture", work.Lx("captured"), "--ctx", "depth=3", "quota-warning", "joe@local.test", "domain"});
  ASSERT_EQ(q.code, 0) << q.err;
  EXPECT_EQ(testsupport::ReadWholeFile(work.Lx("captured/1.env")),
            "recipients=joe@local.test\nsender=<>\ndepth=3\n");
  const std::string m = testsupport::ReadWholeFile(work.Lx("captured/1.eml"));
  EXPECT_NE(m.find("\r\nSubject: Warning: domain close to quota\r\n"), std::string::npos) << m;
  EXPECT_NE(m.find("\r\nTo: joe@local.test\r\n"), std::string::npos) << m;

  // joe's limit is 10 KB.
  const ToolResult s = Run({"size-limit", "joe@local.test", "10241"});
  ASSERT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(s.out, "0\n");

  // A first line that reads as 1.
  work.Put("flags.dat", "01x\r\n0\r\n");
  const ToolResult c = Run({"counter", work.Sys("flags.dat"), "read"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out, "1\n");

  // A size beyond 32 bits is bad use, with a reason.
  const ToolResult bad = Run({"size-limit", "joe@local.test", "4294967296"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("size-limit wants a size"), std::string::npos) << bad.err;
}

}  // namespace delivery_tool_headers_test
