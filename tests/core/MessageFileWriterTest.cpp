// The writer of spool and queue message files: what a peer sent and what a
// message file holds come out as message data (CR LF lines, no lone "."),
// wherever the pieces are cut.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/MessageFileWriter.h"
#include "platform/FileSystem.h"
#include "support/TestSupport.h"

namespace message_file_writer_test {

// Whether text holds a bare CR or LF, or a line that is a lone ".".
bool BreaksTheData(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return true;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
  }
  return text == "." || text.starts_with(".\r\n") || text.find("\r\n.\r\n") != std::string::npos ||
         text.ends_with("\r\n.");
}

// A peer's dot-terminated data, cut into two pieces at every position,
// through the one reader of such data into the writer: the data ends at the
// first CR LF "." CR LF wherever it falls (or at "." CR LF as its first
// line), what follows is left to the next reply, and no lone "." line is
// ever written.
TEST(MessageFileWriter, ReceivedDataCutAnywhereIsMessageData) {
  testsupport::TempDir dir{"tolvane-msgwriter"};
  const struct {
    const char* what;
    std::string sent;
    std::string written;
    std::string after;  // what the reader leaves past the terminator
  } cases[] = {
      {"stuffed lines stay as sent", "a\r\n..b\r\n.c\r\n.\r\n", "a\r\n..b\r\n.c", ""},
      {"a bare CR or LF becomes CR LF; a dot after it is doubled", "c\r.d\n.\re\r\n.\r\n", "c\r\n..d\r\n..\r\ne", ""},
      {"a CR at the very end", "x\r\r\n.\r\n", "x\r\n", ""},
      {"the first terminator ends the data", "v\r\n.\r\nhidden\r\n.\r\n", "v", "hidden\r\n.\r\n"},
      {"a terminator as the first line: no data", ".\r\nhidden\r\n.\r\n", "", "hidden\r\n.\r\n"},
      {"a CR before the terminator is data", "a\r\r\n.\r\nb", "a\r\n", "b"},
      {"a dot line's stuffing, then the end", "..\r\n.\r\n", "..", ""},
  };
  int files = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t cut = 0; cut <= c.sent.size(); ++cut) {
      const std::string file = "r" + std::to_string(++files) + ".eml";
      const std::string name = dir.Sys(file);
      TMessageFileWriter out;
      ASSERT_EQ(out.CreateNew(name), 0);
      TDotTerminatedReader reader;
      std::string after;
      for (const std::string_view piece :
           {std::string_view(c.sent).substr(0, cut), std::string_view(c.sent).substr(cut)}) {
        if (reader.Ended()) {
          after += piece;  // a caller feeds the reader nothing past the end
          continue;
        }
        const TDotTerminatedPiece data = reader.Take(piece.data(), piece.size());
        ASSERT_TRUE(out.AppendReceived(data));
        if (reader.Ended()) after = std::string(reader.After());
      }
      ASSERT_TRUE(reader.Ended());
      EXPECT_EQ(after, c.after) << "cut at " << cut;
      ASSERT_TRUE(out.Close());
      const std::string written = testsupport::ReadWholeFile(dir.Lx(file));
      EXPECT_EQ(written, c.written) << "cut at " << cut;
      EXPECT_FALSE(BreaksTheData(written)) << written;
    }
  }
}

// A message as it is (not stuffed), cut into two pieces at every position
// and also given a byte at a time: CR LF lines, and every "." that starts a
// line doubled (the file's first, one after a head already written, one
// after a bare break, one after a CR LF that a cut split). The time set
// after the last piece survives the close, and the size read then and the
// bytes counted hold the CR LF that a CR held back at the end became.
TEST(MessageFileWriter, UnstuffedDataCutAnywhereIsMessageData) {
  testsupport::TempDir dir{"tolvane-msgwriter"};
  constexpr int64_t kTime = 1767225600;  // 2026-01-01 00:00:00 UTC
  const struct {
    const char* what;
    std::string head;  // written first, as SMTP data
    std::string sent;
    std::string written;
  } cases[] = {
      {"lines of dots", "", "a\r\n.\r\n.QUIT\r\n..\r\nb.", "a\r\n..\r\n..QUIT\r\n...\r\nb."},
      {"the first line", "", ".x\r\n", "..x\r\n"},
      {"after a head", "H: 1\r\n", ".y", "H: 1\r\n..y"},
      {"bare breaks", "", "c\r.d\n.\re\r\r\n\n.", "c\r\n..d\r\n..\r\ne\r\n\r\n\r\n.."},
      {"a CR at the very end", "", "x\r", "x\r\n"},
  };
  int files = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<std::string>> splits;
    for (size_t cut = 0; cut <= c.sent.size(); ++cut) splits.push_back({c.sent.substr(0, cut), c.sent.substr(cut)});
    splits.emplace_back();
    for (const char b : c.sent) splits.back().push_back(std::string(1, b));
    for (const auto& pieces : splits) {
      const std::string file = "u" + std::to_string(++files) + ".eml";
      TMessageFileWriter out;
      ASSERT_EQ(out.CreateNew(dir.Sys(file)), 0);
      if (!c.head.empty()) {
        ASSERT_TRUE(out.Append(SMTPDataText(c.head, true)));
      }
      for (const std::string& piece : pieces) ASSERT_TRUE(out.AppendUnstuffed(piece.data(), piece.size()));
      ASSERT_EQ(out.SetModifyTime(kTime), 0);
      platform::FileInfo info;
      ASSERT_EQ(out.Info(info), 0);
      EXPECT_EQ(info.size, int64_t(c.written.size()));
      EXPECT_EQ(out.Written(), int64_t(c.written.size()));
      ASSERT_TRUE(out.Close());
      const std::string written = testsupport::ReadWholeFile(dir.Lx(file));
      EXPECT_EQ(written, c.written) << "pieces: " << pieces.size() << ", first " << pieces[0].size() << " bytes";
      EXPECT_FALSE(BreaksTheData(written)) << written;
      ASSERT_EQ(platform::GetFileInfo(dir.Sys(file), false, info), 0);
      EXPECT_EQ(info.mtimeSec, kTime);
    }
  }
}

TEST(MessageFileWriter, MessageFileCopiedLineByLine) {
  testsupport::TempDir dir{"tolvane-msgwriter"};
  const struct {
    const char* what;
    std::string file;
    std::string copied;
  } cases[] = {
      {"a dot line with lines after it is the body's, stuffed", "A\r\n..x\r\n.\r\nafter\r\n",
       "A\r\n..x\r\n..\r\nafter\r\n"},
      {"bare breaks made CR LF; a dot they put at a line start doubled", "B\r.\r\nC\nD", "B\r\n..\r\nC\r\nD"},
      {"the end line kept", "x\r\n.\r\n", "x\r\n.\r\n"},
      {"the end line without its break kept, ended", "x\r\n.", "x\r\n.\r\n"},
      {"the end line alone", ".\r\n", ".\r\n"},
      {"no end line, none made", "x\r\n", "x\r\n"},
      {"a last dot after a bare LF is the body's", "x\n.\r\n", "x\r\n..\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Put("in.eml", c.file);
    std::remove(dir.Lx("out.eml").c_str());
    TMessageFileWriter out;
    ASSERT_EQ(out.CreateNew(dir.Sys("out.eml")), 0);
    ASSERT_TRUE(out.Append(SMTPDataText("Head: 1\r\n", true)));
    ASSERT_TRUE(out.AppendMessageFile(dir.Sys("in.eml")));
    ASSERT_TRUE(out.Close());
    EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("out.eml")), "Head: 1\r\n" + c.copied);
  }
  // A missing source: false; the file made is discarded.
  TMessageFileWriter out;
  ASSERT_EQ(out.CreateNew(dir.Sys("none.eml")), 0);
  EXPECT_FALSE(out.AppendMessageFile(dir.Sys("missing.eml")));
  out.Discard();
  EXPECT_FALSE(std::filesystem::exists(dir.Lx("none.eml")));
}

// Text in the form of a message file's lines, appended in three pieces cut
// at every two places: the file is the same as from one piece. Lines that
// are their own stuffed form (CR LF, no other CR, not a lone ".") go in as
// they stand among lines that are remade.
TEST(MessageFileWriter, StoredTextCutAnywhereIsTheSame) {
  testsupport::TempDir dir{"tolvane-msgwriter"};
  const struct {
    const char* what;
    std::string text;
    std::string written;
  } cases[] = {
      {"a dot line among lines is the body's, stuffed", "A\r\n..x\r\n.\r\nafter\r\n", "A\r\n..x\r\n..\r\nafter\r\n"},
      {"bare breaks made CR LF; a dot they put at a line start doubled", "p\r\nq\r.z\r\nr\rs\nt\r\n",
       "p\r\nq\r\n..z\r\nr\r\ns\r\nt\r\n"},
      {"the end line kept", "x\r\ny\r\n.\r\n", "x\r\ny\r\n.\r\n"},
      {"the end line without its break kept, ended", "x\r\n.", "x\r\n.\r\n"},
      {"a last dot after a bare LF is the body's", "x\n.\r\n", "x\r\n..\r\n"},
      {"a last line without its break kept so", "x\r\ny", "x\r\ny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (size_t i = 0; i <= c.text.size(); ++i)
      for (size_t j = i; j <= c.text.size(); ++j) {
        std::remove(dir.Lx("out.eml").c_str());
        TMessageFileWriter out;
        ASSERT_EQ(out.CreateNew(dir.Sys("out.eml")), 0);
        ASSERT_TRUE(out.AppendStored(c.text.data(), i));
        ASSERT_TRUE(out.AppendStored(c.text.data() + i, j - i));
        ASSERT_TRUE(out.AppendStored(c.text.data() + j, c.text.size() - j));
        ASSERT_TRUE(out.Close());
        EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("out.eml")), c.written) << "cut at " << i << " and " << j;
      }
  }
}

}  // namespace message_file_writer_test
