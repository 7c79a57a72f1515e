// The line-end repair of message files (and that a failed repair loses
// nothing), the block-wise format tests at the 2048-byte border, and the
// sender-domain conversion of headerconvert.dat.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/MessageFileWriter.h"
#include "delivery/DeliveryTestSupport.h"
#include "delivery/context/MessageFormatChecks.h"
#include "delivery/context/SMTPUnit.h"
#include "platform/FileSystem.h"

namespace message_format_checks_test {

using deliverytest::LinuxForm;
using L = TSMTPConnectionLayout;
namespace fs = std::filesystem;

class MessageFormatChecksTest : public deliverytest::InstallationTest {};

TEST_F(MessageFormatChecksTest, LineEndsAreRewrittenIntoANewFile) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"text\r\r\nmore\r\n", "text\r\nmore\r\n"},    // CR CR LF
      {"a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n"},        // a lone "." inside the body
      {"a\n.\nb", "a\r\n..\r\nb\r\n"},                // bare LFs, no last line end
      {"a\r\n.\r\n", "a\r\n.\r\n"},                   // the data's end line is kept
      {"a\r\n.", "a\r\n.\r\n"},
      {".\r\n", ".\r\n"},
      {"a\r\r\nb\n.\r\nc\r\n.\r\n", "a\r\nb\r\n..\r\nc\r\n.\r\n"},  // both at once
      {"x\ry\rz\n", "xyz\r\n"},                       // CRs inside a line go
      {"..\r\n.x\r\n", "..\r\n.x\r\n"},               // only a lone "." is doubled
      {"", ""},
  };
  for (const Case& c : cases) {
    dir.Put("m.eml", c.in);
    std::string path = dir.Sys("m.eml");
    ASSERT_TRUE(FixMessageLineEnds(path)) << c.in;
    EXPECT_EQ(path.rfind(dir.Sys("temp/"), 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".tmp");
    EXPECT_EQ(testsupport::ReadWholeFile(LinuxForm(path)), c.out) << c.in;
    EXPECT_FALSE(fs::exists(dir.Lx("m.eml")));
    fs::remove(LinuxForm(path));
  }
}

// A hostile sender's lines split by bare line feeds: a lone "." among them
// never ended the data, wherever it stands, so the copy keeps it (stuffed)
// and holds no lone "." line but its end line; copied on as the queue
// copies a message file, it loses nothing. Only a last "." after CR LF is
// the data's end line, and it stays.
TEST_F(MessageFormatChecksTest, ALoneDotLineOfTheBodyIsKeptAndStuffed) {
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"bare LFs, a lone dot inside and last", "Subject: x\n\nHello\n.\nQUIT\n.\n",
       "Subject: x\r\n\r\nHello\r\n..\r\nQUIT\r\n..\r\n"},
      {"a bare LF before the last dot, no line end", "a\r\nb\n.", "a\r\nb\r\n..\r\n"},
      {"a CR LF line, then a dot with a bare LF", "a\r\n.\n", "a\r\n..\r\n"},
      {"a dot with CR CR LF last", "a\r\n.\r\r\n", "a\r\n..\r\n"},
      {"the end line after a body dot", "a\n.\n\r\n.\r\n", "a\r\n..\r\n\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Put("m.eml", c.in);
    std::string path = dir.Sys("m.eml");
    ASSERT_TRUE(FixMessageLineEnds(path));
    const std::string fixed = testsupport::ReadWholeFile(LinuxForm(path));
    EXPECT_EQ(fixed, c.out);
    // No lone "." but the end line the input ended with.
    const std::string body = fixed.ends_with("\r\n.\r\n") ? fixed.substr(0, fixed.size() - 3) : fixed;
    EXPECT_EQ(("\r\n" + body).find("\r\n.\r\n"), std::string::npos) << fixed;
    TMessageFileWriter copy;
    ASSERT_EQ(copy.CreateNew(dir.Sys("copy.eml")), 0);
    ASSERT_TRUE(copy.AppendMessageFile(path));
    ASSERT_TRUE(copy.Close());
    EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("copy.eml")), fixed);
    fs::remove(dir.Lx("copy.eml"));
    fs::remove(LinuxForm(path));
  }
}

// When the new file cannot be made or written, the old one stays the
// message, unchanged, and no partial copy is left.
TEST_F(MessageFormatChecksTest, AFailedRewriteKeepsTheMessage) {
  const std::string message = "Subject: x\r\n\r\nline\r\r\n";
  // The temporary folder cannot be made: a file stands in its path.
  dir.Put("blocker", "x");
  deliverytest::kTempFolder.Set(Rec(), dir.Sys("blocker/temp/"));
  InstallDomains();
  dir.Put("m.eml", message);
  std::string path = dir.Sys("m.eml");
  EXPECT_FALSE(FixMessageLineEnds(path));
  EXPECT_EQ(path, dir.Sys("m.eml"));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("m.eml")), message);

  // A write that fails part of the way.
  deliverytest::kTempFolder.Set(Rec(), dir.Sys("temp/"));
  InstallDomains();
  platform::FileSyscallTable().write = [](int, const void*, size_t) -> long {
    errno = ENOSPC;
    return -1;
  };
  const bool fixed = FixMessageLineEnds(path);
  platform::ResetFileSyscalls();
  EXPECT_FALSE(fixed);
  EXPECT_EQ(path, dir.Sys("m.eml"));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("m.eml")), message);
  EXPECT_TRUE(TempFiles().empty());

  // A message that cannot be read.
  std::string missing = dir.Sys("missing.eml");
  EXPECT_FALSE(FixMessageLineEnds(missing));
  EXPECT_EQ(missing, dir.Sys("missing.eml"));
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(MessageFormatChecksTest, FormatTestsAtTheBlockBorder) {
  const std::string eod = "\r\n.\r\n";
  const auto fill = [](size_t n) { return std::string(n, 'a'); };
  struct Case {
    const char* what;
    std::string content;
    int32_t tests;
    bool hit;
  } cases[] = {
      {"bare line feeds", "a\nb\n", 1, true},
      {"CR LF lines", "a\r\nb\r\n", 1, false},
      {"CR at byte 2048, LF at 2049", fill(2047) + "\r\nb\r\n", 1, false},
      {"bare LF at byte 2049 after a CR LF", fill(2045) + "\r\n\nb", 1, true},
      {"CR at byte 2048 ends the file", fill(2047) + "\r", 1, true},
      {"end of data inside the body", "a" + eod + "b", 2, true},
      {"end of data straddling byte 2048", fill(2045) + eod + "more\r\n", 2, true},
      {"end of data ending at byte 2048, more after", fill(2043) + eod + "x", 2, true},
      {"end of data as the last five bytes", "a" + eod, 2, false},
      {"end of data as the last five bytes at 2048", fill(2043) + eod, 2, false},
      {"end of data as the last five bytes past 2048", fill(3000) + eod, 2, false},
      {"end of data twice, the second last", "a" + eod + ".\r\n", 2, true},
      {"Ctrl-Z", fill(3000) + "\x1A", 4, true},
      {"byte 0", fill(5000) + std::string(1, '\0') + "x", 8, true},
      {"byte 0 not asked for", "a" + std::string(1, '\0'), 7, false},
      {"nothing asked for", "a\nb" + eod + "c", 0, false},
      {"every test on a clean message", "Subject: x\r\n\r\nbody\r\n.\r\n", 15, false},
  };
  TSMTPConnection c;
  c.Set(L::kMessageFile, dir.Sys("m.eml"));
  for (const Case& k : cases) {
    dir.Put("m.eml", k.content);
    EXPECT_EQ(CheckMessageFormat(c, k.tests), k.hit) << k.what;
  }
  c.Set(L::kMessageFile, dir.Sys("missing.eml"));
  EXPECT_FALSE(CheckMessageFormat(c, 15));
}

class HeaderConvertTest : public MessageFormatChecksTest {
protected:
  // Converts with a context whose sender and message are given; the
  // message file's text afterwards.
  std::string Convert(TSMTPConnection& c, const std::string& sender, const std::string& from) {
    dir.Put("m.eml", "Received: x\r\nFrom: " + from + "\r\nSubject: s\r\n\r\nbody\r\n");
    c.Set(L::kSender, sender);
    c.Set(L::kMessageFile, dir.Sys("m.eml"));
    ApplyHeaderConvert(c);
    return testsupport::ReadWholeFile(LinuxForm(c.Get(L::kMessageFile)));
  }
};

TEST_F(HeaderConvertTest, TheSenderAndTheFromAddressMoveToTheNewDomain) {
  dir.Put("config/headerconvert.dat",
          "# old=new\r\nno rule here\r\nfoo.test=bar.test\r\nExample.Test = New.Example.Test // comment\r\n"
          "example.test=second.test\r\n");
  struct Case {
    const char* what;
    std::string sender, from, newSender, newFrom;
  } cases[] = {
      {"mixed case", "<Joe.Doe@EXAMPLE.test>", "Joe Doe <Joe.Doe@Example.TEST>", "<joe.doe@New.Example.Test>",
       "Joe Doe <Joe.Doe@New.Example.Test>"},
      {"the domain in the display name stays", "<joe@example.test>", "\"example.test team\" <joe@example.test>",
       "<joe@New.Example.Test>", "\"example.test team\" <joe@New.Example.Test>"},
      {"a longer domain is not the old one", "<joe@example.test>", "Joe <joe@mail.example.test>",
       "<joe@New.Example.Test>", "Joe <joe@mail.example.test>"},
      {"an alias holding the domain", "<joe@example.test>", "example.test@example.test",
       "<joe@New.Example.Test>", "example.test@New.Example.Test"},
      {"another domain in From", "<joe@example.test>", "Joe <joe@other.test>", "<joe@New.Example.Test>",
       "Joe <joe@other.test>"},
      {"no rule for the domain", "<joe@other.test>", "Joe <joe@example.test>", "<joe@other.test>",
       "Joe <joe@example.test>"},
      {"a sender without a domain has the primary one", "<joe>", "joe@example.test", "<joe@New.Example.Test>",
       "joe@New.Example.Test"},
  };
  for (const Case& k : cases) {
    TSMTPConnection c;
    const std::string text = Convert(c, k.sender, k.from);
    EXPECT_EQ(c.Get(L::kSender), k.newSender) << k.what;
    EXPECT_EQ(text, "Received: x\r\nFrom: " + k.newFrom + "\r\nSubject: s\r\n\r\nbody\r\n") << k.what;
    if (k.from != k.newFrom) {
      // A changed header is a new file; the old one is deleted.
      EXPECT_NE(c.Get(L::kMessageFile), dir.Sys("m.eml")) << k.what;
      EXPECT_FALSE(fs::exists(dir.Lx("m.eml"))) << k.what;
      fs::remove(LinuxForm(c.Get(L::kMessageFile)));
    } else {
      EXPECT_EQ(c.Get(L::kMessageFile), dir.Sys("m.eml")) << k.what;
    }
  }

  // Without the file nothing changes.
  fs::remove(dir.Lx("config/headerconvert.dat"));
  TSMTPConnection c;
  EXPECT_EQ(Convert(c, "<joe@example.test>", "joe@example.test"),
            "Received: x\r\nFrom: joe@example.test\r\nSubject: s\r\n\r\nbody\r\n");
  EXPECT_EQ(c.Get(L::kSender), "<joe@example.test>");
}

}  // namespace message_format_checks_test
