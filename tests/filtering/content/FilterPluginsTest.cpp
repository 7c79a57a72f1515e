// Filter plug-ins: the keyed blocks (cut texts, trimmed reads, entries that
// run past the buffer), the score change of a reply, and the extended call
// with and without a context, through a plug-in in this program.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/content/FilterPlugins.h"

namespace filter_plugins_test {

using L = TSMTPConnectionLayout;
using Strings = std::vector<std::string>;

std::string Entry(uint16_t key, const std::string& bytes) {
  std::string e;
  e.push_back(char(key & 0xFF));
  e.push_back(char(key >> 8));
  e.push_back(char(bytes.size() & 0xFF));
  e.push_back(char(bytes.size() >> 8));
  return e + bytes;
}

std::string Z(const std::string& text) { return text + std::string(1, '\0'); }

// The entries of a keyed block as "key:text" (the zero byte dropped).
Strings Entries(const std::string& block) {
  Strings out;
  size_t at = 0;
  while (at + 4 <= block.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(block.data() + at);
    const uint16_t key = uint16_t(p[0] | p[1] << 8);
    const size_t n = size_t(p[2] | p[3] << 8);
    out.push_back(std::to_string(key) + ":" + block.substr(at + 4, n ? n - 1 : 0));
    if (key == 0) break;
    at += 4 + n;
  }
  return out;
}

TEST(FilterPluginBlocks, ParameterTextsAreCutAndZeroEnded) {
  std::string block;
  SetFilterPluginParam(7, "a", block);
  SetFilterPluginParam(3, std::string(70000, 'x'), block);
  SetFilterPluginParam(0, "", block);
  ASSERT_EQ(block.size(), 4 + 2 + 4 + 65535 + 4 + 1);
  EXPECT_EQ(block.substr(0, 6), std::string("\x07\x00\x02\x00" "a\0", 6));
  // 65534 bytes and the zero: length 65535.
  EXPECT_EQ(block.substr(6, 4), std::string("\x03\x00\xff\xff", 4));
  EXPECT_EQ(block[6 + 4 + 65534], '\0');
  EXPECT_EQ(block.substr(block.size() - 5), std::string("\x00\x00\x01\x00\x00", 5));
}

TEST(FilterPluginBlocks, ReplyEntriesAreFoundTrimmedAndBounded) {
  std::string buffer = Entry(500, Z(" 550\t")) + Entry(502, Z(std::string(300, 'y'))) + Entry(501, "") +
                       Entry(500, Z("second")) + Entry(0, "");
  buffer.resize(kFilterReplyBufferSize, '\0');
  const auto* r = reinterpret_cast<const uint8_t*>(buffer.data());
  EXPECT_EQ(GetFilterPluginParam(500, r, buffer.size(), 1024), "550");           // the first, trimmed
  EXPECT_EQ(GetFilterPluginParam(502, r, buffer.size(), 1024), std::string(255, 'y'));  // cut
  EXPECT_EQ(GetFilterPluginParam(501, r, buffer.size(), 1024), "");              // n = 0
  EXPECT_EQ(GetFilterPluginParam(505, r, buffer.size(), 1024), "");              // none
  EXPECT_EQ(GetFilterPluginParam(500, r, buffer.size(), 0), "");                 // nothing reported

  // An entry whose text would run past the buffer is ignored, as is
  // everything after it; so is a key left in the last bytes.
  std::string past = Entry(500, Z("451")) + std::string("\xf6\x01\xd0\x07", 4);
  past.resize(kFilterReplyBufferSize, '\0');
  const auto* p = reinterpret_cast<const uint8_t*>(past.data());
  EXPECT_EQ(GetFilterPluginParam(500, p, past.size(), 1024), "451");
  EXPECT_EQ(GetFilterPluginParam(502, p, past.size(), 1024), "");
  std::string tail(kFilterReplyBufferSize, '\x01');  // key 257 entries of length 257: the last runs past
  EXPECT_EQ(GetFilterPluginParam(502, reinterpret_cast<const uint8_t*>(tail.data()), tail.size(), 1024), "");
}

TEST(FilterPluginBlocks, ScoreChangeIsDecimalElseFourRawBytes) {
  struct Case {
    std::string raw;  // the entry's bytes, zero included where written
    int32_t change;
    bool applies;
  } cases[] = {
      {Z("250"), 250, true},
      {Z("-250"), -250, true},
      {Z("+7"), 7, true},
      {Z(" 42 "), 42, true},                                  // trimmed for the decimal form
      {Z("0"), 0, true},                                      // applied even for 0
      {Z(std::string("\x2c\x01\x00\x00", 4)), 300, true},     // little-endian
      {Z(std::string("\xff\xff\xff\xff", 4)), -1, true},      // signed
      {Z(std::string("\x00\x00\x00\x00", 4)), 0, true},
      {Z(" 1x"), int32_t(0x00783120), true},                  // not decimal: raw bytes, untrimmed
      {Z("99999999999"), int32_t(0x39393939), true},          // past 32 bits: raw bytes
      {Z("\x05"), 0, true},                                   // fewer than four bytes
      {Z(""), 0, false},                                      // an empty text changes nothing
      {"", 0, false},
  };
  for (const Case& c : cases) {
    bool applies = !c.applies;
    EXPECT_EQ(DecodeFilterScoreChange(c.raw, applies), c.change) << c.raw;
    EXPECT_EQ(applies, c.applies) << c.raw;
  }
}

// ---- The extended call, with a plug-in of this program ------------------

struct TPluginRow {
  int32_t value;
  std::string reply;  // the buffer as the plug-in fills it
  int32_t lengthOut;  // -1 keeps 1024
};
TPluginRow g_row;
std::string g_params;
int32_t g_lengthIn = 0;

int32_t TablePlugin(void* params, void* reply, int32_t* length) {
  g_lengthIn = *length;
  // The parameter block up to and with its end entry.
  const auto* p = static_cast<const uint8_t*>(params);
  size_t at = 0;
  while (true) {
    const uint16_t key = uint16_t(p[at] | p[at + 1] << 8);
    at += 4 + size_t(p[at + 2] | p[at + 3] << 8);
    if (key == 0) break;
  }
  g_params.assign(reinterpret_cast<const char*>(p), at);
  std::memcpy(reply, g_row.reply.data(), std::min(g_row.reply.size(), size_t(1024)));
  if (g_row.lengthOut >= 0) *length = g_row.lengthOut;
  return g_row.value;
}

class ExtendedCall : public ::testing::Test {
protected:
  void SetUp() override {
    ResetNeighbourHooks();
    std::memset(block_, 0, sizeof block_);
    std::strcpy(reinterpret_cast<char*>(block_ + 512), "/spool/msg.tmp");
    const platform::RecordSpan c(context_);
    L::kPeerAddress.Set(c, "192.0.2.7");
    L::kSender.Set(c, "<bob@remote.test>");
    L::kRelayHost.Set(c, "helo.remote.test");
    L::kAuthenticated.Set(c, true);
    L::kTLS.Set(c, true);
    L::kSpamScore.Set(c, 1000);
    L::kReasonBits.Set(c, 0x0002);
    L::kSpamAction.Set(c, 1);
    NeighbourHooks().GetContextRecipients = [](const uint8_t*) { return std::string("<a@x.test>;<b@x.test>;"); };
    g_params.clear();
  }
  void TearDown() override { ResetNeighbourHooks(); }

  int32_t Call(TPluginRow row, bool withContext, std::string& reply) {
    g_row = std::move(row);
    return CallExtendedFilterPlugin(TablePlugin, block_, withContext ? context_.data() : nullptr, reply);
  }
  int32_t Score() { return L::kSpamScore.Get(platform::RecordView(context_)); }
  uint16_t Reasons() { return L::kReasonBits.Get(platform::RecordView(context_)); }

  uint8_t block_[kFilterMessageBlockSize];
  std::array<uint8_t, kSMTPConnectionSize> context_{};
};

TEST_F(ExtendedCall, ParametersComeInTheirOrder) {
  std::string reply;
  EXPECT_EQ(Call({0, "", -1}, true, reply), 0);
  EXPECT_EQ(g_lengthIn, 1024);
  EXPECT_EQ(Entries(g_params), (Strings{"1:192.0.2.7", "2:<bob@remote.test>", "3:<a@x.test>;<b@x.test>;",
                                        "6:helo.remote.test", "9:helo.remote.test", "8:1", "10:0", "11:1",
                                        "7:/spool/msg.tmp", "0:"}));
  // Without a context only the path and the end.
  EXPECT_EQ(Call({0, "", -1}, false, reply), 0);
  EXPECT_EQ(Entries(g_params), (Strings{"7:/spool/msg.tmp", "0:"}));
  // No entry point: nothing called.
  g_params.clear();
  EXPECT_EQ(CallExtendedFilterPlugin(nullptr, block_, context_.data(), reply), 0);
  EXPECT_EQ(g_params, "");
}

TEST_F(ExtendedCall, ReplyIsMadeFromCodeStatusAndText) {
  struct Case {
    int32_t value;
    std::string buffer;
    int32_t lengthOut;
    std::string reply;
  } cases[] = {
      {1, Entry(500, Z("550")) + Entry(501, Z("5.7.1")) + Entry(502, Z(" T ")), -1, "550 5.7.1 T"},
      {1, Entry(500, Z("550")) + Entry(502, Z("T")), -1, "550 T"},
      {1, Entry(502, Z("T")), -1, "554 5.7.1 T"},
      {1, Entry(501, Z("5.7.1")), -1, ""},  // neither code nor text: the caller's own
      {1, "", -1, ""},
      {0, Entry(500, Z("550")) + Entry(502, Z("T")), -1, ""},  // no objection, no reply
      {2, Entry(500, Z("550")), 0, ""},                       // length 0: nothing read
      {1, Entry(500, Z("550")) + Entry(502, Z(std::string(400, 'r'))), -1, "550 " + std::string(251, 'r')},
      // Only the length the plug-in left is read: 8 bytes hold the code alone.
      {1, Entry(500, Z("550")) + Entry(502, Z("beyond")), 8, "550 "},
  };
  for (const Case& c : cases) {
    std::string reply = "old";
    EXPECT_EQ(Call({c.value, c.buffer + Entry(0, ""), c.lengthOut}, true, reply), c.value) << c.reply;
    EXPECT_EQ(reply, c.reply);
  }
}

TEST_F(ExtendedCall, ScoreChangeAddsTheStaticFilterReason) {
  std::string reply;
  // A plug-in without objection still changes the score.
  Call({0, Entry(505, Z("-250")) + Entry(0, ""), -1}, true, reply);
  EXPECT_EQ(Score(), 750);
  EXPECT_EQ(Reasons(), 0x0012);
  // The action is decided anew for the new score (defaults: 3 points spam).
  EXPECT_EQ(L::kSpamAction.Get(platform::RecordView(context_)), kSpamActionSpam);
  EXPECT_TRUE(L::kSpam.Get(platform::RecordView(context_)));
  // A change of 0 marks the reason too.
  L::kReasonBits.Set(platform::RecordSpan(context_), 0);
  Call({3, Entry(505, Z(std::string("\0\0\0\0", 4))) + Entry(0, ""), -1}, true, reply);
  EXPECT_EQ(Score(), 750);
  EXPECT_EQ(Reasons(), 0x0010);
  // An empty entry, a length of 0, or no context: nothing changes.
  L::kReasonBits.Set(platform::RecordSpan(context_), 0);
  Call({0, Entry(505, Z("")) + Entry(0, ""), -1}, true, reply);
  Call({0, Entry(505, Z("100")) + Entry(0, ""), 0}, true, reply);
  Call({0, Entry(505, Z("100")) + Entry(0, ""), -1}, false, reply);
  EXPECT_EQ(Score(), 750);
  EXPECT_EQ(Reasons(), 0);
  // A lowered score lowers the action too.
  Call({0, Entry(505, Z("-600")) + Entry(0, ""), -1}, true, reply);
  EXPECT_EQ(Score(), 150);
  EXPECT_EQ(L::kSpamAction.Get(platform::RecordView(context_)), kSpamActionNone);
  // The sum stays within 32 bits; the decision then clamps it to the
  // maximum score (10 points by default), which refuses.
  L::kSpamScore.Set(platform::RecordSpan(context_), INT32_MAX - 5);
  Call({0, Entry(505, Z("100")) + Entry(0, ""), -1}, true, reply);
  EXPECT_EQ(Score(), 1000);
  EXPECT_EQ(L::kSpamAction.Get(platform::RecordView(context_)), kSpamActionRefuse);
}

TEST_F(ExtendedCall, HookEntryReachesTheCall) {
  std::string reply;
  g_row = {1, Entry(502, Z("T")) + Entry(0, ""), -1};
  EXPECT_EQ(NeighbourHooks().CallExtendedFilterPlugin(reinterpret_cast<void*>(&TablePlugin), block_,
                                                       context_.data(), reply),
            1);
  EXPECT_EQ(reply, "554 5.7.1 T");
}

}  // namespace filter_plugins_test
