// The generated messages the spam rule run is measured and checked on:
// sizes 2 to 50 KB, a third each plain, HTML and multipart, made from one
// seeded generator in a fixed order, so the first n messages of any run are
// the same n messages (a test takes a prefix of the benchmark's corpus).
//
// SharedPatternSetCache: a folder of the build where the tests that load
// Debian's rule files keep the compiled pattern sets between test programs
// and runs (the regex library keys each kept set on its patterns and
// replaces a file whole, so several processes may share the folder).
// SeedPatternSetCache and KeepNewPatternSets let a test whose product
// process keeps its sets in an installation's own folder take them from the
// shared folder and hand the ones it compiled back.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <random>
#include <string>

#include "support/TestSupport.h"

namespace testsupport {

inline std::string SharedPatternSetCache() { return BuildDir() + "/test-pattern-sets"; }

// Debian's rule files as the system installs them.
inline const char* const kDebianRuleFolder = "/usr/share/spamassassin";

// The rule files of Debian's that the sanitizer build leaves out: those with
// the most pattern rules (together nine in ten of them, and the rawbody
// pattern whose compile is slowest). Compiling all of them into sets takes
// minutes under the sanitizer's allocator; the rest compile in seconds and
// still hold every rule the tests name (GTUBE, the comment-obfuscation
// rules, the subject and block-list rules) and all the settings files. The
// normal build loads every file.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr const char* kDebianRuleFilesLeftOut[] = {
    "72_active.cf", "20_vbounce.cf", "20_drugs.cf", "20_ratware.cf",
    "20_advance_fee.cf", "20_phrases.cf", "20_dynrdns.cf", "25_replace.cf"};
// The fewest rules a table loaded from them holds.
inline constexpr size_t kDebianRulesAtLeast = 500;
#else
inline constexpr const char* kDebianRuleFilesLeftOut[] = {""};
inline constexpr size_t kDebianRulesAtLeast = 1000;
#endif

// Copies Debian's rule files the build loads (above) into the folder to,
// which must exist. Returns the number of files copied.
inline size_t CopyDebianRuleFiles(const std::string& to) {
  namespace fs = std::filesystem;
  size_t copied = 0;
  for (const auto& e : fs::directory_iterator(kDebianRuleFolder)) {
    if (e.path().extension() != ".cf") continue;
    const std::string name = e.path().filename().string();
    bool leftOut = false;
    for (const char* out : kDebianRuleFilesLeftOut) leftOut = leftOut || name == out;
    if (leftOut) continue;
    fs::copy_file(e.path(), fs::path(to) / name);
    ++copied;
  }
  return copied;
}

namespace patternsetcache {

inline bool IsSetFile(const std::filesystem::directory_entry& e) {
  return e.is_regular_file() && e.path().extension() == ".lndb";
}

// Copies the kept sets of from that to lacks into to (made when missing,
// closed to others), each copy under a temporary name renamed into place,
// readable and writable by this account alone as the cache reader demands.
// Returns the number of sets copied.
inline int CopyNewSets(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return 0;
  fs::create_directories(to, ec);
  fs::permissions(to, fs::perms::owner_all, ec);
  int copied = 0;
  for (const auto& e : fs::directory_iterator(from, ec)) {
    if (!IsSetFile(e)) continue;
    const fs::path target = fs::path(to) / e.path().filename();
    if (fs::exists(target, ec)) continue;
    const fs::path temp = fs::path(to) / ("." + e.path().filename().string() + "." + std::to_string(getpid()) + ".tmp");
    if (!fs::copy_file(e.path(), temp, fs::copy_options::overwrite_existing, ec)) continue;
    fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, ec);
    fs::rename(temp, target, ec);
    if (ec) {
      fs::remove(temp, ec);
      continue;
    }
    ++copied;
  }
  return copied;
}

}  // namespace patternsetcache

// Holds the shared folder's lock while alive: tests that may compile
// Debian's sets load them under it, so tests run at once compile each set
// once and the others wait and read it back.
class SharedPatternSetLock {
 public:
  SharedPatternSetLock() {
    std::error_code ec;
    std::filesystem::create_directories(SharedPatternSetCache(), ec);
    std::filesystem::permissions(SharedPatternSetCache(), std::filesystem::perms::owner_all, ec);
    fd_ = ::open((SharedPatternSetCache() + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~SharedPatternSetLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  SharedPatternSetLock(const SharedPatternSetLock&) = delete;
  SharedPatternSetLock& operator=(const SharedPatternSetLock&) = delete;

 private:
  int fd_ = -1;
};

// Fills folder (an installation's cache folder) with the shared folder's sets.
inline int SeedPatternSetCache(const std::string& folder) {
  return patternsetcache::CopyNewSets(SharedPatternSetCache(), folder);
}

// Hands the sets folder holds and the shared folder lacks to the shared one.
inline int KeepNewPatternSets(const std::string& folder) {
  return patternsetcache::CopyNewSets(folder, SharedPatternSetCache());
}

inline constexpr const char* kSpamRunWords[] = {
    "offer",   "cheap",  "meeting", "report", "free",   "watches", "project", "money",   "friend", "invoice",
    "click",   "unsubscribe", "deal", "quarterly", "viagra", "notice", "account", "update", "winner", "schedule"};

// Words drawn by rng, about bytes long, in lines of about 70.
inline std::string SpamRunWords(std::mt19937& rng, size_t bytes) {
  std::string out;
  std::uniform_int_distribution<size_t> pick(0, sizeof kSpamRunWords / sizeof kSpamRunWords[0] - 1);
  size_t line = 0;
  while (out.size() < bytes) {
    const std::string w = kSpamRunWords[pick(rng)];
    out += w;
    line += w.size() + 1;
    if (line > 70) {
      out += "\r\n";
      line = 0;
    } else {
      out += ' ';
    }
  }
  return out + "\r\n";
}

// The corpus's generator: seeded once, then one call per message in order.
class TSpamRunCorpus {
 public:
  // The next message (the i-th call gets number i).
  std::string Next() {
    const int i = next_++;
    std::uniform_int_distribution<size_t> size(2 * 1024, 50 * 1024);
    const size_t bytes = size(rng_);
    std::string m = "Received: from relay" + std::to_string(i) + ".example (relay.example [192.0.2." +
                    std::to_string(i % 250 + 1) + "]) by mx.example\r\nFrom: Sender " + std::to_string(i) + " <s" +
                    std::to_string(i) + "@example.com>\r\nTo: bob@example.net\r\nSubject: " + SpamRunWords(rng_, 30) +
                    "Date: Tue, 05 Mar 2024 09:07:03 +0000\r\nMessage-Id: <m" + std::to_string(i) +
                    "@example.com>\r\nMIME-Version: 1.0\r\n";
    const std::string text =
        SpamRunWords(rng_, bytes) + "See http://www.shop" + std::to_string(i % 7) + ".example/x\r\n";
    switch (i % 3) {
      case 0: m += "Content-Type: text/plain\r\n\r\n" + text; break;
      case 1: m += "Content-Type: text/html\r\n\r\n<html><body><p>" + text + "</p></body></html>\r\n"; break;
      default:
        m += "Content-Type: multipart/alternative; boundary=\"=_b\"\r\n\r\n--=_b\r\nContent-Type: text/plain\r\n\r\n" +
             text + "--=_b\r\nContent-Type: text/html\r\n\r\n<html><body><b>" + text +
             "</b></body></html>\r\n--=_b--\r\n";
    }
    return m;
  }

 private:
  std::mt19937 rng_{12345};
  int next_ = 0;
};

}  // namespace testsupport
