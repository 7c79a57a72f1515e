// The bulk-message hash test: the hashed text by mode, the counter file's
// read, expiry and rewrite, and the points of a hit.
#include "filtering/classifiers/BulkHash.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/CommandUnit.h"
#include "core/SMTPConnectionLayout.h"
#include "filtering/settings/AntispamSettings.h"
#include "foundation/FileUnit.h"
#include "foundation/MD5.h"
#include "foundation/MimePartUnit.h"
#include "foundation/MimeUnit.h"
#include "foundation/Numbers.h"
#include "foundation/StringUnit.h"
#include "platform/DateTime.h"

namespace {

using L = TSMTPConnectionLayout;

std::atomic<bool (*)(uint8_t*)> gSpamHashDouble{nullptr};

// The counter files are written under this global lock.
constexpr uint8_t kSpamHashLock = 3;
// The plain text of modes 1 and 2 is read up to this many characters.
constexpr int64_t kSpamHashTextLimit = 65536;

std::string SpamHashRootFolder() {
  const std::string folder = GetAntispamSettings()->spamFolder;
  return folder.empty() ? GetSpamDir() : folder;
}

// The decoded text of the message's unnamed text/plain parts.
std::string SpamHashPlainText(const platform::ReadOnlyPath& file) {
  std::string text;
  int64_t cursor = 0;
  if (!file.Empty()) ExtractMessageText(file, text, kSpamHashTextLimit, cursor, "text/plain", nullptr, 0, true);
  return text;
}

// The text the mode hashes.
std::string SpamHashedText(const platform::ReadOnlyPath& file, int32_t mode) {
  auto subjectFrom = [&] {
    return GetHeaderField(file, "Subject: ", hfmFirst, "", "") + GetHeaderField(file, "From: ", hfmFirst, "", "");
  };
  switch (mode) {
    case 0: return subjectFrom();
    case 1: return subjectFrom() + SpamHashPlainText(file);
    case 2: return SpamHashPlainText(file);
    default: return {};
  }
}

// The count and stamp a counter file holds: its first two lines (split at
// LF, trimmed), each a number or 0. A stamp that is no DOS date-time makes
// the file garbled: count 0, no stamp.
struct TSpamHashCounter {
  int64_t count = 0;
  int32_t stamp = 0;
};

TSpamHashCounter ReadSpamHashCounter(const std::string& fileName) {
  const std::string text = LoadFileToString(fileName);
  TSpamHashCounter c;
  const size_t lf = text.find('\n');
  const std::string_view first = std::string_view(text).substr(0, lf);
  std::string_view second;
  if (lf != std::string::npos) {
    second = std::string_view(text).substr(lf + 1);
    second = second.substr(0, second.find('\n'));
  }
  c.count = TextToInteger(Trim(first));
  c.stamp = int32_t(TextToInteger(Trim(second)));
  if (c.stamp != 0 && !platform::DosToDateTime(c.stamp)) return {};
  return c;
}

}  // namespace

std::string SpamHashFileName(const std::string& digest) { return SpamHashRootFolder() + kSpamHashFolder + digest; }

std::string ComputeSpamHashText(uint8_t* context) {
  if (!context) return {};
  const platform::RecordSpan c(context, kSMTPConnectionSize);
  const std::string text = SpamHashedText(L::kMessageFile.Get(c), GetAntispamSettings()->Integer(kSpamHashMode));
  return text.empty() ? std::string() : MD5OfString(text, true);
}

int32_t SpamHashPoints(int64_t count, int32_t threshold, double score) {
  double points = score;
  if (threshold > 0) {
    const double t = threshold;
    points = (double(count) - t) / t * double(count) + score;
  }
  const double hundredths = std::trunc(points * 100);
  if (std::isnan(hundredths)) return 0;
  constexpr double kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
  return int32_t(std::clamp(hundredths, kMin, kMax));
}

bool CheckSpamHash(uint8_t* context) {
  if (auto d = gSpamHashDouble.load()) return d(context);
  if (!context) return false;
  const platform::RecordSpan c(context, kSMTPConnectionSize);
  const std::shared_ptr<const TAntispamSettings> settings = GetAntispamSettings();
  const std::string digest = ComputeSpamHashText(context);
  if (digest.empty()) return false;
  const std::string fileName = SpamHashFileName(digest);

  const platform::TDateTime now = platform::NowLocal();
  TSpamHashCounter counter = ReadSpamHashCounter(fileName);
  // Stamps from 2044 on have the top bit set and read as negative numbers:
  // any stamp but 0 is one.
  if (counter.stamp != 0) {
    // Compared in whole milliseconds: a stamp exactly the expiry before now
    // is not yet stale, whatever the rounding of day fractions.
    const int64_t stampMs = std::llround(*platform::DosToDateTime(counter.stamp) * platform::kMsPerDay);
    const int64_t expireMs = int64_t(settings->Integer(kSpamHashThresholdExpire)) * 60000;
    if (stampMs + expireMs < std::llround(now * platform::kMsPerDay)) counter.count = 0;
  }
  // Kept within what the file's reader takes back.
  const int64_t count = std::min<int64_t>(counter.count + L::kRecipientCount.Get(c),
                                          std::numeric_limits<int32_t>::max());

  const int32_t threshold = settings->Integer(kSpamHashThreshold);
  const bool hit = count >= threshold;
  if (hit) {
    const int64_t sum = int64_t(L::kSpamScore.Get(c)) + SpamHashPoints(count, threshold, settings->Points(kSpamHashScore));
    L::kSpamScore.Set(c, int32_t(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX)));
  }

  try {
    TGlobalLockGuard lock(kSpamHashLock);
    SaveStringToFile(std::to_string(count) + "\r\n" + std::to_string(platform::DateTimeToDos(now)) + "\r\n",
                     fileName);
  } catch (...) {
    // A lost write loses this message's contribution only.
  }
  return hit;
}

void SetSpamHashDoubleForTest(bool (*check)(uint8_t*)) { gSpamHashDouble = check; }
