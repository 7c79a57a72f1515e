// Incoming-queue envelope files: what travels and what does not, the
// attribute line, the reader's tolerance of damaged files (also random
// ones), the exclusive form the spooler uses, and that no envelope carries
// a password.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "core/CommonRoutines.h"
#include "delivery/context/SMTPUnit.h"
#include "delivery/queue/IncomingEnvelope.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace incoming_envelope_test {

using L = TSMTPConnectionLayout;

class IncomingEnvelopeTest : public ::testing::Test {
protected:
  testsupport::TempDir dir{"envelope"};

  // A context with every kind of field set, those that travel and those
  // that do not.
  static void FillAll(TSMTPConnection& c) {
    c.Set(L::kMessageFile, testsupport::MessageFile("\\queue\\m1.tmp"));
    c.Set(L::kState, uint8_t(4));
    c.Set(L::kEnvelopeLines, 1);
    c.Set(L::kAntivirusBits, uint8_t(3));
    c.Set(L::kVirusName, "Eicar");
    c.Set(L::kCurrentRecipient, uint16_t(1));
    c.Set(L::kCurrentRcptAddress, "<b@x.test>");
    c.Set(L::kCollected, true);
    c.Set(L::kPeerAddress, "192.0.2.7");
    c.Set(L::kDsnEnvelopeId, "ENV-1");
    c.Set(L::kDsnReturn, "HDRS");
    c.Set(L::kKeep, true);
    c.Set(L::kRelayHost, "helo.far.test");
    c.Set(L::kSender, "<s@far.test>");
    c.Set(L::kAuthenticated, true);
    c.Set(L::kTLS, true);
    c.Set(L::kTrusted, true);
    c.SetSenderAccount(accounttest::User("joe", "Secret7").bytes);
    c.Set(L::kSenderAccountLoaded, true);
    c.Set(L::kMessageSize, 123456);
    c.Set(L::kQueueFlags, -2);
    c.Set(L::kMessageId, "ABC12345");
    c.Set(L::kSpamScore, 57);
    c.Set(L::kReasonBits, uint16_t(0x8001));
    c.Set(L::kListFile, "\\lists\\l.dat");
    c.Set(L::kRecipientCount, uint16_t(2));
    c.Set(L::kDepth, uint16_t(7));
    c.Set(L::kOriginalMessageId, "ORIG");
    c.Set(L::kRulesScore, -5);
    c.Set(L::kReserved4566, uint8_t(9));  // beyond the stored range
    c.spareText = "spare";
    c.recipients = "<a@x.test>;<b x@x.test>;";
    c.attributes.resize(2);
    c.attributes[0] = {uint8_t(rvSpam), 5, "SUCCESS,FAILURE", "My Folder", "X-A: 1", 9};
    c.attributes[1] = {uint8_t(rvHeld), 0, "", "f;1,2%", "", 0};
  }
};

// Bytes 835-4565, the peer, the recipients and three fields of each
// attribute come back; everything else is zero or empty.
TEST_F(IncomingEnvelopeTest, WhatTravelsComesBackAndTheRestIsZero) {
  TSMTPConnection c;
  FillAll(c);
  const std::string file = dir.Sys("q/m1.dat");  // the folder is made
  ASSERT_TRUE(ReadWriteIncomingEnvelope(c, file, false));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Lx("q/m1.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it carries the trusted and authenticated flags

  const std::string text = testsupport::ReadWholeFile(dir.Lx("q/m1.dat"));
  const size_t l1 = text.find("\r\n");
  ASSERT_NE(l1, std::string::npos);
  EXPECT_EQ(text.substr(l1), "\r\n192.0.2.7\r\n<a@x.test>;<b x@x.test>;\r\nSUCCESS%2CFAILURE,My%20Folder,2;,f%3B1%2C2%25,4;\r\n");

  TSMTPConnection r;
  FillAll(r);  // reading starts from zero, whatever the context held
  ASSERT_TRUE(ReadWriteIncomingEnvelope(r, file, true));
  TSMTPConnection expected;
  std::copy(c.bytes.begin() + L::kStoredFirst, c.bytes.begin() + L::kStoredFirst + L::kStoredSize,
            expected.bytes.begin() + L::kStoredFirst);
  expected.Set(L::kPeerAddress, "192.0.2.7");
  EXPECT_TRUE(r.bytes == expected.bytes);
  EXPECT_EQ(r.recipients, c.recipients);
  EXPECT_EQ(r.spareText, "");
  ASSERT_EQ(r.attributes.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(r.attributes[i].verdict, c.attributes[i].verdict);
    EXPECT_EQ(r.attributes[i].notify, c.attributes[i].notify);
    EXPECT_EQ(r.attributes[i].folder, c.attributes[i].folder);
    EXPECT_EQ(r.attributes[i].flags, 0);
    EXPECT_EQ(r.attributes[i].headerEdits, "");
    EXPECT_EQ(r.attributes[i].wordFlags, 0);
  }

  // Without attributes line 4 is empty and reads back as no list.
  c.attributes.clear();
  ASSERT_TRUE(ReadWriteIncomingEnvelope(c, file, false));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("q/m1.dat")).substr(l1),
            "\r\n192.0.2.7\r\n<a@x.test>;<b x@x.test>;\r\n\r\n");
  ASSERT_TRUE(ReadWriteIncomingEnvelope(r, file, true));
  EXPECT_TRUE(r.attributes.empty());
}

// The sender-account copy never holds the password, so no envelope does.
TEST_F(IncomingEnvelopeTest, NoEnvelopeCarriesAPassword) {
  TSMTPConnection c;
  c.SetSenderAccount(accounttest::User("joe", "Secret7").bytes);
  const std::string text = FormatIncomingEnvelope(c);
  std::string image(L::kStoredSize, '\0');
  InflateFromBase64(text.substr(0, text.find('\r')), image.data(), image.size());
  EXPECT_EQ(image.find("Secret7"), std::string::npos);
  EXPECT_NE(image.find("joe"), std::string::npos);  // the account itself travels
  const size_t first = L::kSenderAccount.offset - L::kStoredFirst + L::kSenderPasswordFirst;
  EXPECT_EQ(image.substr(first, L::kSenderPasswordEnd - L::kSenderPasswordFirst),
            std::string(L::kSenderPasswordEnd - L::kSenderPasswordFirst, '\0'));
}

// Line 4 read back: split at ";" with empty items kept and none after a
// final ";", fields trimmed, "+" a blank, the verdict's low 8 bits of a
// decimal or hexadecimal number.
TEST_F(IncomingEnvelopeTest, AttributeLineQuirks) {
  struct Attr {
    int verdict;
    std::string notify, folder;
  };
  struct Case {
    const char* line;
    std::vector<Attr> attrs;
  } cases[] = {
      {"", {}},
      {"a,b,3;", {{3, "a", "b"}}},
      {"a,b,3", {{3, "a", "b"}}},  // no final ";": still one item
      {";;", {{0, "", ""}, {0, "", ""}}},
      {"x+y,f%20g,$10;", {{16, "x y", "f g"}}},  // "$10" is 16
      {"n,f,257;n,f,-1;", {{1, "n", "f"}, {255, "n", "f"}}},
      {" n , f , 5 ;", {{5, "n", "f"}}},
      {"only;", {{0, "only", ""}}},
      {"n,f,7,extra;", {{7, "n", "f"}}},  // the third field runs to the item's end: the digits of "7,extra"
      {"%2C%3B,%zz,12x;", {{12, ",;", "%zz"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    TSMTPConnection c;
    ParseEnvelopeAttributes(c, k.line);
    ASSERT_EQ(c.attributes.size(), k.attrs.size());
    for (size_t i = 0; i < k.attrs.size(); ++i) {
      EXPECT_EQ(c.attributes[i].verdict, k.attrs[i].verdict);
      EXPECT_EQ(c.attributes[i].notify, k.attrs[i].notify);
      EXPECT_EQ(c.attributes[i].folder, k.attrs[i].folder);
    }
  }
  // What the writer makes of awkward texts comes back unchanged.
  TSMTPConnection c, r;
  c.attributes = {{2, 0, "a,b", "x y+z", "", 0}, {0, 0, "", "", "", 0}, {255, 0, "%;", "\xe4\t", "", 0}};
  ParseEnvelopeAttributes(r, FormatEnvelopeAttributes(c));
  ASSERT_EQ(r.attributes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.attributes[i].verdict, c.attributes[i].verdict);
    EXPECT_EQ(r.attributes[i].notify, c.attributes[i].notify);
    EXPECT_EQ(r.attributes[i].folder, c.attributes[i].folder);
  }
}

// Damaged, short, missing and hostile envelope files give a context of
// what could be read, the rest zero.
TEST_F(IncomingEnvelopeTest, DamagedFilesReadAsFarAsTheyGo) {
  std::string shortImage;
  const std::string ten = "0123456789";
  DeflateToBase64(ten.data(), ten.size(), shortImage);
  std::string bomb;  // 4 MB of one byte deflate to about 4 KB
  {
    const std::string ones(4u << 20, '\x01');
    DeflateToBase64(ones.data(), ones.size(), bomb);
  }
  constexpr size_t kAny = ~size_t(0);
  struct Case {
    const char* what;
    std::string text;
    std::string imageStart;  // the first bytes of the image
    size_t imageNonZero;     // non-zero bytes in the whole image (kAny: not checked)
    std::string peer, rcpts;
    size_t attrs;
  } cases[] = {
      {"empty", "", "", 0, "", "", 0},
      {"LF only, no final line end", shortImage + "\n10.0.0.1\n<a@x>;\n,,1;", ten, 10, "10.0.0.1", "<a@x>;", 1},
      {"control bytes trimmed", shortImage + "\x01\t\r\n\x02 10.0.0.1 \x7f\r\n\x03<a@x>;\r\n", ten, 10,
       "10.0.0.1 \x7f", "<a@x>;", 0},
      {"long peer cut to 63", shortImage + "\r\n" + std::string(100, 'p') + "\r\n", ten, 10, std::string(63, 'p'),
       "", 0},
      {"truncated image", shortImage.substr(0, shortImage.size() / 2) + "\r\npeer\r\n", "", kAny, "peer", "", 0},
      {"garbled Base64", "!!!###***\r\npeer\r\nr\r\n", "", 0, "peer", "r", 0},
      {"plain Base64 taken as it is", "QUJD\r\n", "ABC", 3, "", "", 0},
      {"inflate bomb stops at the record", bomb + "\r\npeer\r\n", std::string(16, '\x01'), L::kStoredSize, "peer",
       "", 0},
      {"leading blank lines trimmed away first", "\r\n\r\n" + shortImage + "\r\npeer\r\n", ten, 10, "peer", "", 0},
      {"more than four lines", shortImage + "\r\np\r\nr\r\na,b,1;\r\nextra\r\n", ten, 10, "p", "r", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    dir.Put("e.dat", k.text);
    TSMTPConnection c;
    FillAll(c);
    ASSERT_TRUE(ReadWriteIncomingEnvelope(c, dir.Sys("e.dat"), true));
    const auto first = c.bytes.begin() + L::kStoredFirst;
    EXPECT_EQ(std::string(first, first + k.imageStart.size()), k.imageStart);
    if (k.imageNonZero != kAny) {
      EXPECT_EQ(size_t(std::count_if(first, first + L::kStoredSize, [](uint8_t b) { return b != 0; })),
                k.imageNonZero);
    }
    EXPECT_EQ(c.Get(L::kPeerAddress), k.peer);
    EXPECT_EQ(c.recipients, k.rcpts);
    EXPECT_EQ(c.attributes.size(), k.attrs);
    // Nothing outside the stored range and the peer is ever set.
    EXPECT_EQ(testsupport::PathText(c.Get(L::kMessageFile)), "");
    EXPECT_EQ(c.Get(L::kState), 0);
    EXPECT_EQ(c.Get(L::kReserved4566), 0);
  }
  // A missing file: an empty context.
  TSMTPConnection c;
  FillAll(c);
  EXPECT_TRUE(ReadWriteIncomingEnvelope(c, dir.Sys("missing.dat"), true));
  EXPECT_TRUE(c.bytes == TSMTPConnection().bytes);
  EXPECT_TRUE(c.recipients.empty() && c.attributes.empty());
}

// The spooler's form never replaces: a taken name keeps its content and the
// answer is false; a missing folder is not made.
TEST_F(IncomingEnvelopeTest, ExclusiveWriteNeverReplaces) {
  TSMTPConnection a, b;
  FillAll(a);
  b.recipients = "<other@x.test>;";
  ASSERT_TRUE(WriteIncomingEnvelopeExclusive(a, dir.Sys("m.dat")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.Lx("m.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("m.dat")), FormatIncomingEnvelope(a));
  EXPECT_FALSE(WriteIncomingEnvelopeExclusive(b, dir.Sys("m.dat")));
  EXPECT_FALSE(WriteIncomingEnvelopeExclusive(b, dir.Sys("M.DAT")));  // the same name in the system's data
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("m.dat")), FormatIncomingEnvelope(a));
  EXPECT_FALSE(WriteIncomingEnvelopeExclusive(b, dir.Sys("nofolder/m.dat")));
  EXPECT_FALSE(std::filesystem::exists(dir.Lx("nofolder")));
  // The replacing form writes over it.
  ASSERT_TRUE(ReadWriteIncomingEnvelope(b, dir.Sys("m.dat"), false));
  EXPECT_EQ(testsupport::ReadWholeFile(dir.Lx("m.dat")), FormatIncomingEnvelope(b));
}

// The spooler's form: the new envelope is written whole and stays locked
// while held (another open cannot take its lock), never over an existing
// name.
TEST_F(IncomingEnvelopeTest, LockedWriteHoldsItsLock) {
  TSMTPConnection a, b;
  FillAll(a);
  const platform::LinuxPath path(dir.Lx("l.dat"));
  platform::File held;
  ASSERT_EQ(WriteIncomingEnvelopeLocked(a, path, held), 0);
  EXPECT_EQ(testsupport::ReadWholeFile(path.path), FormatIncomingEnvelope(a));
  platform::File other;
  ASSERT_EQ(other.Open(path, platform::FileAccess::Read, platform::FileCreate::OpenExisting), 0);
  EXPECT_NE(platform::TryLockFile(other, true), 0);
  platform::File second;
  EXPECT_EQ(WriteIncomingEnvelopeLocked(b, path, second), EEXIST);
  EXPECT_FALSE(second.IsOpen());
  held.Close();
  EXPECT_EQ(platform::TryLockFile(other, true), 0);
  EXPECT_EQ(testsupport::ReadWholeFile(path.path), FormatIncomingEnvelope(a));
}

// Random damage to valid envelopes and random noise: the reader never
// fails, never reaches outside its fields, and keeps its limits.
TEST_F(IncomingEnvelopeTest, RandomEnvelopesNeverHurtTheReader) {
  std::vector<std::string> seeds;
  {
    TSMTPConnection c;
    FillAll(c);
    seeds.push_back(FormatIncomingEnvelope(c));
    c.attributes.clear();
    c.recipients.clear();
    seeds.push_back(FormatIncomingEnvelope(c));
    seeds.push_back("QUJD\r\n1.2.3.4\r\n<a@b>;\r\n%41,%,$ff;;;\r\n");
  }
  std::mt19937 gen(20261215);
  // A fixed count, not a time: the same inputs on every machine.
  constexpr int kRounds = 3000;
  TSMTPConnection c;
  for (int round = 0; round < kRounds; ++round) {
    std::string p = seeds[gen() % seeds.size()];
    switch (gen() % 4) {
      case 0:  // flipped bytes
        for (int n = int(gen() % 8) + 1; n > 0; --n) p[gen() % p.size()] = char(gen());
        break;
      case 1:  // a cut
        p.resize(gen() % (p.size() + 1));
        break;
      case 2:  // separators inserted
        for (int n = int(gen() % 8) + 1; n > 0; --n)
          p.insert(p.begin() + std::ptrdiff_t(gen() % (p.size() + 1)), ";,\n%+"[gen() % 5]);
        break;
      default:  // noise
        p.assign(gen() % 400, '\0');
        for (char& ch : p) ch = char(gen());
        break;
    }
    ParseIncomingEnvelope(c, p);
    ASSERT_LE(c.Get(L::kPeerAddress).size(), 63u);
    ASSERT_EQ(testsupport::PathText(c.Get(L::kMessageFile)), "");
    ASSERT_EQ(c.Get(L::kReserved4566), 0);
    ASSERT_LE(c.attributes.size(), p.size() + 1);
    ASSERT_LE(c.recipients.size(), p.size());
  }
}

}  // namespace incoming_envelope_test
