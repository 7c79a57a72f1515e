// Seeded random rounds of the incoming queue, driven through
// tolvane-delivery as separate processes: messages for random mixes of
// mailboxes, a list, a forward, a route, the catch-all (an unknown user)
// and a remote address are spooled and drained by several processes at
// once, in the same second, while some stores fail and some runs are
// killed (SIGKILL) at a random file change; content filters may rewrite the
// queued message (a program that renames its edit over the file, strip its
// attachments, rename one, add a footer). Then
// every store works again and the final drains run. Afterwards:
//   - every recipient holds its copy, or a failure report to the sender
//     names it, or its message waits in the held place (logged);
//   - no recipient holds more than one copy plus one for each kill of the
//     round, and no recipient is named in more reports than that;
//   - the incoming queue holds nothing but held entries, and no hold failed;
//   - a copy holds each rewrite once, plus once more for each kill.
// A failing round prints its seed. TOLVANE_QUEUE_ROUNDS_SEED=N replays
// from seed N, TOLVANE_QUEUE_ROUNDS=N runs N rounds (a few by default),
// TOLVANE_QUEUE_ROUNDS_VERBOSE=1 prints every round.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/AccountRecord.h"
#include "core/CommandUnit.h"
#include "delivery/DeliveryToolSupport.h"
#include "platform/Process.h"
#include "support/AccountTestSupport.h"
#include "support/TestSupport.h"
#include "support/MessageFileNames.h"

namespace delivery_tool_queue_rounds_test {

namespace fs = std::filesystem;
using deliverytest::LinuxForm;

constexpr int kDefaultRounds = 3;
// What the rewriting filters take out and put in.
constexpr char kPayload[] = "TVqQAAMAAAAEAAAA//8AALgAAAAAAAAAQAAAAAAAAAA";
constexpr char kFooter[] = "-- a round's footer --";
constexpr char kProgramMark[] = "X-Program-Edit: made";
// The clock of a run, standing still: 2030-01-01 10:00:01 plus hours. Every
// run of a batch has the same second.
std::string At(int hours) {
  char text[32];
  std::snprintf(text, sizeof text, "2030-01-%02d %02d:00:01.000", 1 + (10 + hours) / 24, (10 + hours) % 24);
  return text;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Where a recipient's copy ends: a local mailbox (alias) or the outgoing
// queue (to, the queue file's "To: " address). named: the addresses a
// failure report may name for it.
struct TLeaf {
  std::string alias;
  std::string to;
  std::vector<std::string> named;
  std::string Name() const { return alias.empty() ? to : alias; }
};

struct TMessage {
  std::string token;  // in its Subject and body
  std::string file;   // the work file, until a spool takes it
  std::vector<std::string> recipients;
  std::vector<TLeaf> leaves;
  bool spooled = false;
};

// One round: its random choices, what happened and what was found.
struct TRound {
  explicit TRound(uint32_t seed) : rnd(seed) {}
  bool Chance(int percent) { return int(rnd() % 100) < percent; }
  int Pick(int n) { return int(rnd() % uint32_t(n)); }

  std::mt19937 rnd;
  std::vector<std::string> members;  // the list's local members
  bool remoteMember = false;         // r1@r.test is a member too
  std::vector<std::string> blocked;  // mailboxes that fail until the end
  bool outgoingBlocked = false;      // the outgoing queue fails until the end
  int tries = 72;
  // The content filters that rewrite the message (none: filters off).
  bool program = false, strip = false, rename = false, footer = false;
  bool Filtered() const { return program || strip || rename || footer; }
  std::vector<TMessage> messages;
  int kills = 0;
  std::ostringstream log;
  std::string findings;  // each a line; any fails the round

  void Found(const std::string& kind, const std::string& place, const std::string& text);
};

void TRound::Found(const std::string& /*kind*/, const std::string& /*place*/, const std::string& text) {
  findings += text + "\n";
}

// One tool run of a batch started together.
struct TRun {
  std::vector<std::string> args;
  int dieAfter = 0;  // > 0: killed in place of this file change
  std::string what;
};

struct TRunResult {
  int code = -1;
  std::string out;
  std::string err;
};

class DeliveryToolQueueRounds : public deliverytest::DeliveryToolTest {
protected:
  static constexpr const char* kMailboxes[] = {"u0", "u1", "u2", "u3"};

  void SetUp() override {
    DeliveryToolTest::SetUp();
    for (const char* alias : {"ann", "u0", "u1", "u2", "u3", "catchall"}) {
      TUserSettings u = accounttest::User(alias);
      ASSERT_GE(AddUser("local.test", u.bytes.data(), int32_t(kUserSettingsSize)), 0) << alias;
    }
    // fwd keeps its copy and forwards to u1.
    TUserSettings fwd = accounttest::User("fwd");
    TUserSettings::User::kForwardTo.Set(fwd.bytes, "u1@local.test");
    ASSERT_GE(AddUser("local.test", fwd.bytes.data(), int32_t(kUserSettingsSize)), 0);
    // news: members from members.txt, written per round; the poster is the
    // envelope sender of the copies.
    TUserSettings list = accounttest::OfType(1, "news");
    TUserSettings::List::kMemberFile.Set(list.bytes, install_.Sys("members.txt"));
    TUserSettings::List::kEnvelopeSender.Set(list.bytes, 1);
    ASSERT_GE(AddUser("local.test", list.bytes.data(), int32_t(kUserSettingsSize)), 0);
    // relay: a relay-host route whose copy list is u2.
    using R = TUserSettings::Route;
    TUserSettings route = accounttest::OfType(kAccountRoute, "relay");
    R::kMode.Set(route.bytes, 2);
    R::kTarget.Set(route.bytes, "smarthost.far.test");
    R::kConditionMode.Set(route.bytes, 2);
    R::kCopyTo.Set(route.bytes, "u2@local.test");
    ASSERT_GE(AddUser("local.test", route.bytes.data(), int32_t(kUserSettingsSize)), 0);
  }

  // Every run: the catch-all of the domain is catchall@local.test.
  std::vector<std::string> Common(const TRound& r, int hours) const {
    std::vector<std::string> args = {"--now", At(hours), "--set", "106=catchall@local.test"};
    if (r.Filtered()) args.insert(args.end(), {"--set", "119=1", "--content-filters", work.Sys("filters.xml")});
    return args;
  }

  // Starts the runs together and waits for all of them.
  std::vector<TRunResult> RunTogether(const std::vector<TRun>& runs) {
    struct TStarted {
      platform::ChildProcess child;
      int out = -1, err = -1;
      bool started = false;
    };
    testsupport::TempDir dir{"tolvane-rounds-run"};
    std::vector<std::unique_ptr<TStarted>> started;
    const std::string tool = testsupport::BuildDir() + "/bin/tolvane-delivery";
    for (size_t i = 0; i < runs.size(); ++i) {
      auto s = std::make_unique<TStarted>();
      platform::ProcessOptions options;
      // The kill is asked for through the tool's environment, given by env
      // so that runs started together can differ.
      if (runs[i].dieAfter > 0)
        options.argv = {"/usr/bin/env", "TOLVANE_DIE_AFTER_CHANGES=" + std::to_string(runs[i].dieAfter), tool};
      else
        options.argv = {tool};
      options.argv.push_back(InstallArg());
      options.argv.insert(options.argv.end(), runs[i].args.begin(), runs[i].args.end());
      const std::string n = std::to_string(i);
      s->out = ::open(dir.Lx(n + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      s->err = ::open(dir.Lx(n + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      options.stdOut = s->out;
      options.stdErr = s->err;
      s->started = s->out >= 0 && s->err >= 0 && s->child.Start(options);
      started.push_back(std::move(s));
    }
    std::vector<TRunResult> results(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
      TStarted& s = *started[i];
      // A run that does not end in a minute hangs: that is a finding too.
      if (s.started && !s.child.Wait(60000, results[i].code)) {
        s.child.Kill();
        results[i].code = -1;
      }
      for (int fd : {s.out, s.err})
        if (fd >= 0) ::close(fd);
      results[i].out = testsupport::ReadWholeFile(dir.Lx(std::to_string(i) + ".out"));
      results[i].err = testsupport::ReadWholeFile(dir.Lx(std::to_string(i) + ".err"));
    }
    return results;
  }

  void Block(const std::string& linuxFolder) {
    std::error_code ec;
    fs::remove_all(linuxFolder, ec);
    fs::create_directories(fs::path(linuxFolder).parent_path(), ec);
    WriteFile(linuxFolder, "not a folder");
  }
  static void Unblock(const std::string& linuxFolder) {
    std::error_code ec;
    if (fs::is_regular_file(linuxFolder, ec)) fs::remove(linuxFolder, ec);
  }
  std::string MailboxLx(const std::string& alias) const { return install_.Lx("mail/local.test/" + alias); }

  // The texts of the regular files below folder.
  static std::vector<std::string> Texts(const std::string& linuxFolder, bool onlyMessages) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(linuxFolder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string ext = it->path().extension().string();
      if (onlyMessages && ext != ".tmp" && ext != ".imap") continue;
      out.push_back(testsupport::ReadWholeFile(it->path().string()));
    }
    return out;
  }
  std::string Logs() const {
    std::string logs;
    for (const std::string& t : Texts(install_.Lx("logs"), false)) logs += t;
    return logs;
  }
  // The "To: " address of an outgoing queue file.
  static std::string QueuedTo(const std::string& text) {
    const size_t at = text.find("To: ");
    if (at == std::string::npos) return "";
    return text.substr(at + 4, text.find("\r\n", at) - at - 4);
  }

  void CleanRound() {
    std::error_code ec;
    for (const std::string& folder :
         {testsupport::IncomingQueueText(), testsupport::OutgoingQueueText(), testsupport::RetryQueueText()})
      if (!folder.empty()) fs::remove_all(LinuxForm(folder), ec);
    fs::remove_all(install_.Lx("mail/local.test"), ec);
    fs::remove_all(install_.Lx("logs"), ec);
    fs::remove_all(work.Lx("m"), ec);
    fs::create_directories(work.Lx("m"), ec);
  }

  TRound Plan(uint32_t seed);
  static std::vector<TLeaf> LeavesOf(const TRound& r, const std::string& address);
  TRun SpoolRun(const TRound& r, const TMessage& m, int hours, bool worker) const;
  TRun DrainRun(const TRound& r, int hours) const;
  void RunBatch(TRound& r, std::vector<TRun> runs, bool mayKill);
  void Play(TRound& r);
  void Check(TRound& r);

  testsupport::TempDir work{"tolvane-dtool-rounds"};
};

// The round's random choices: the list's members, the stores that fail,
// the try count and the messages.
TRound DeliveryToolQueueRounds::Plan(uint32_t seed) {
  TRound r(seed);
  for (const char* m : kMailboxes)
    if (r.Chance(50)) r.members.push_back(m);
  r.remoteMember = r.Chance(60);
  if (r.members.empty() && !r.remoteMember) r.members.push_back("u3");
  for (const char* alias : {"u0", "u1", "u2", "u3", "catchall", "ann"})
    if (r.Chance(30)) r.blocked.push_back(alias);
  r.outgoingBlocked = r.Chance(20);
  r.tries = std::vector<int>{1, 2, 3, 72}[size_t(r.Pick(4))];
  r.strip = r.Chance(30);
  r.rename = r.Chance(50);
  r.footer = r.Chance(50);
  r.program = r.Chance(40);
  r.log << "tries " << r.tries << "; filters:" << (r.program ? " program" : "") << (r.strip ? " strip" : "") << (r.rename ? " rename" : "")
        << (r.footer ? " footer" : "") << "; blocked:";
  for (const std::string& b : r.blocked) r.log << " " << b;
  if (r.outgoingBlocked) r.log << " outgoing-queue";
  r.log << "; members:";
  for (const std::string& m : r.members) r.log << " " << m;
  if (r.remoteMember) r.log << " r1@r.test";
  r.log << "\n";

  const std::vector<std::string> pool = {"u0@local.test",    "u1@local.test",     "u2@local.test",
                                         "u3@local.test",    "news@local.test",   "fwd@local.test",
                                         "relay@local.test", "nobody@local.test", "x@far.test"};
  r.messages.resize(size_t(2 + r.Pick(5)));
  for (size_t k = 0; k < r.messages.size(); ++k) {
    TMessage& m = r.messages[k];
    m.token = "token-" + std::to_string(seed) + "-" + std::to_string(k);
    m.file = work.Lx("m/" + std::to_string(k) + ".eml");
    // Recipients whose copies end in different places, so that each
    // place's count is one recipient's.
    std::set<std::string> places;
    const size_t wanted = size_t(1 + r.Pick(3));
    for (int draw = 0; draw < 12 && m.recipients.size() < wanted; ++draw) {
      const std::string& address = pool[size_t(r.Pick(int(pool.size())))];
      const std::vector<TLeaf> leaves = LeavesOf(r, address);
      if (std::any_of(leaves.begin(), leaves.end(), [&](const TLeaf& l) { return places.count(l.Name()) > 0; }))
        continue;
      for (const TLeaf& l : leaves) places.insert(l.Name());
      m.recipients.push_back(address);
      m.leaves.insert(m.leaves.end(), leaves.begin(), leaves.end());
    }
    r.log << "message " << k << ":";
    for (const std::string& a : m.recipients) r.log << " " << a;
    r.log << "\n";
  }
  return r;
}

// Where the copies for address end this round.
std::vector<TLeaf> DeliveryToolQueueRounds::LeavesOf(const TRound& r, const std::string& address) {
  std::vector<TLeaf> out;
  const std::string a = "<" + address + ">";
  const auto local = [](const std::string& alias) { return "<" + alias + "@local.test>"; };
  if (address == "news@local.test") {
    for (const std::string& m : r.members) out.push_back({m, "", {a, local(m)}});
    if (r.remoteMember) out.push_back({"", "<r1@r.test>", {a, "<r1@r.test>"}});
  } else if (address == "fwd@local.test") {
    out.push_back({"fwd", "", {a}});
    out.push_back({"u1", "", {a, local("u1")}});
  } else if (address == "relay@local.test") {
    out.push_back({"u2", "", {a, local("u2")}});
    out.push_back({"", a, {a}});
  } else if (address == "nobody@local.test") {
    out.push_back({"catchall", "", {a, local("catchall")}});
  } else if (address == "x@far.test") {
    out.push_back({"", a, {a}});
  } else {
    out.push_back({address.substr(0, address.find('@')), "", {a}});
  }
  return out;
}

TRun DeliveryToolQueueRounds::SpoolRun(const TRound& r, const TMessage& m, int hours, bool worker) const {
  TRun run;
  run.args = Common(r, hours);
  std::string rcpts;
  for (const std::string& a : m.recipients) rcpts += "<" + a + ">;";
  // Without a worker the message waits for a drain.
  if (!worker) run.args.insert(run.args.end(), {"--set", "458=-1"});
  run.args.insert(run.args.end(), {"--ctx", "sender=<ann@local.test>", "--ctx", "state=4", "--ctx", "file=" + m.file,
                                   "--ctx", "rcpts=" + rcpts, "spool", "--move", "--tries", std::to_string(r.tries)});
  run.what = "spool " + m.token.substr(m.token.rfind('-') + 1);
  return run;
}

TRun DeliveryToolQueueRounds::DrainRun(const TRound& r, int hours) const {
  TRun run;
  run.args = Common(r, hours);
  run.args.insert(run.args.end(), {"drain", "--tries", std::to_string(r.tries)});
  run.what = "drain";
  return run;
}

// Runs a batch together, some runs killed at a random file change when
// mayKill; counts the kills and notes a run that failed otherwise.
void DeliveryToolQueueRounds::RunBatch(TRound& r, std::vector<TRun> runs, bool mayKill) {
  for (TRun& run : runs)
    if (mayKill && r.Chance(30)) run.dieAfter = 1 + r.Pick(120);
  const std::vector<TRunResult> results = RunTogether(runs);
  for (size_t i = 0; i < runs.size(); ++i) {
    const bool killed = results[i].code == 128 + SIGKILL && runs[i].dieAfter > 0;
    r.log << "  " << runs[i].what;
    if (runs[i].dieAfter > 0) r.log << " die-after " << runs[i].dieAfter << (killed ? " (killed)" : " (ran out)");
    r.log << "\n";
    if (killed) ++r.kills;
    else if (results[i].code != 0)
      r.Found("run", "", runs[i].what + " ended with " + std::to_string(results[i].code) + ": " +
                             results[i].err.substr(0, 500));
  }
}

// The busy hours (stores failing, batches of spools and drains started in
// the same second, kills), then the final drains with every store working.
void DeliveryToolQueueRounds::Play(TRound& r) {
  CleanRound();
  std::string members;
  for (const std::string& m : r.members) members += m + "@local.test\r\n";
  if (r.remoteMember) members += "r1@r.test\r\n";
  install_.Put("members.txt", members);
  // The filters match every message: the rename's condition still matches
  // the name it made, so only the entry's own state keeps it from renaming
  // again on a later try.
  const std::string always = "<CONDITION><EXPRESSION>3</EXPRESSION></CONDITION>";
  std::string filters;
  // The program writes its edit (a field on top) beside the file it is
  // handed and renames it over that file.
  WriteFile(work.Lx("edit.py"), std::string("#!/usr/bin/python3\nimport os, sys\n"
                                            "name = os.fsencode(sys.argv[-1]).decode('cp1252').replace('\\\\', '/')\n"
                                            "text = open(name, 'rb').read()\n"
                                            "open(name + '.new', 'wb').write(b'") +
                                    kProgramMark + "\\r\\n' + text)\nos.rename(name + '.new', name)\n");
  fs::permissions(work.Lx("edit.py"), fs::perms::owner_all);
  if (r.program)
    filters += "<FILTER><ACTIVE>1</ACTIVE><TITLE>program</TITLE>" + always +
               "<EXECUTE>1</EXECUTE><EXTERNALFILTERTYPE>2</EXTERNALFILTERTYPE><EXECUTEFILTER>" + work.Sys("edit.py") +
               "</EXECUTEFILTER></FILTER>";
  if (r.rename)
    filters += "<FILTER><ACTIVE>1</ACTIVE><TITLE>rename</TITLE><CONDITION><HEADERTYPE>18</HEADERTYPE>"
               "<CONTAINTYPE>4</CONTAINTYPE><CONTAIN>*.txt;.exe</CONTAIN></CONDITION></FILTER>";
  if (r.footer)
    filters += "<FILTER><ACTIVE>1</ACTIVE><TITLE>footer</TITLE>" + always + "<HEADERFOOTER><FOOTERFILE>" +
               work.Sys("footer.txt") + "</FOOTERFILE></HEADERFOOTER></FILTER>";
  if (r.strip) filters += "<FILTER><ACTIVE>1</ACTIVE><TITLE>strip</TITLE>" + always + "<STRIPALL>1</STRIPALL></FILTER>";
  WriteFile(work.Lx("filters.xml"), "<CONTENTFILTER>" + filters + "</CONTENTFILTER>");
  WriteFile(work.Lx("footer.txt"), std::string(kFooter) + "\r\n");
  for (const TMessage& m : r.messages)
    WriteFile(m.file, !r.Filtered() ? "From: ann@local.test\r\nTo: someone@local.test\r\nSubject: " + m.token +
                                          "\r\n\r\nbody " + m.token + "\r\n"
                                    : "From: ann@local.test\r\nTo: someone@local.test\r\nSubject: " + m.token +
                                          "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                                          "--b1\r\nContent-Type: text/plain\r\n\r\nbody " +
                                          m.token + "\r\n--b1\r\nContent-Type: application/octet-stream; "
                                          "name=\"evil.exe\"\r\nContent-Transfer-Encoding: base64\r\n"
                                          "Content-Disposition: attachment; filename=\"evil.exe\"\r\n\r\n" +
                                          kPayload + "\r\n--b1--\r\n");
  std::vector<std::string> blocked = r.blocked;
  for (const std::string& alias : blocked) Block(MailboxLx(alias));
  if (r.outgoingBlocked) Block(LinuxForm(testsupport::OutgoingQueueText()));

  const int busyHours = 1 + r.Pick(4);
  size_t next = 0;
  for (int hour = 0; hour < busyHours; ++hour) {
    r.log << "hour " << hour << ":\n";
    std::vector<TRun> runs;
    // A message whose spool was killed before it was handed over is
    // spooled again, as a sender does whose transfer broke off.
    for (TMessage& m : r.messages)
      if (m.spooled && fs::exists(m.file)) runs.push_back(SpoolRun(r, m, hour, r.Chance(50)));
    const size_t left = r.messages.size() - next;
    const size_t now = hour + 1 == busyHours ? left : size_t(r.Pick(int(left) + 1));
    for (size_t k = 0; k < now; ++k, ++next) {
      r.messages[next].spooled = true;
      runs.push_back(SpoolRun(r, r.messages[next], hour, r.Chance(50)));
    }
    for (int d = r.Pick(4); d > 0; --d) runs.push_back(DrainRun(r, hour));
    RunBatch(r, runs, true);
    // Now and then a store works again before the others.
    if (!blocked.empty() && r.Chance(25)) {
      const size_t i = size_t(r.Pick(int(blocked.size())));
      Unblock(MailboxLx(blocked[i]));
      r.log << "  " << blocked[i] << " works again\n";
      blocked.erase(blocked.begin() + long(i));
    }
  }

  for (const std::string& alias : blocked) Unblock(MailboxLx(alias));
  if (r.outgoingBlocked) Unblock(LinuxForm(testsupport::OutgoingQueueText()));
  r.log << "stores work again\n";
  std::vector<TRun> again;
  for (TMessage& m : r.messages)
    if (fs::exists(m.file)) again.push_back(SpoolRun(r, m, busyHours, false));
  if (!again.empty()) RunBatch(r, again, false);
  for (int hour = busyHours + 1; hour <= busyHours + 3; ++hour) RunBatch(r, {DrainRun(r, hour)}, false);
  r.log << "kills: " << r.kills << "\n";
}

// The invariants after the final drains; each finding is a line.
void DeliveryToolQueueRounds::Check(TRound& r) {
  // What each place holds of each message: token -> place -> copies.
  std::map<std::string, std::map<std::string, int>> copies;
  std::vector<std::string> reports;
  // Each rewrite once in a copy, plus once for each kill.
  const auto checkRewrites = [&r](const std::string& text, const std::string& where) {
    const auto count = [&text](const std::string& what) {
      int n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    int renamed = 0;
    for (std::string name = "evil.exe.txt"; text.find(name) != std::string::npos; name += ".txt") ++renamed;
    if (renamed > (r.rename ? 1 + r.kills : 0))
      r.Found("rewrite", where, where + ": the attachment renamed " + std::to_string(renamed) + " times");
    if (count(kFooter) > (r.footer ? 1 + r.kills : 0))
      r.Found("rewrite", where, where + ": the footer " + std::to_string(count(kFooter)) + " times");
    if (r.strip && count(kPayload) > 0) r.Found("rewrite", where, where + ": the attachment was not stripped");
    if (count(kProgramMark) > (r.program ? 1 + r.kills : 0))
      r.Found("rewrite", where, where + ": the program's edit " + std::to_string(count(kProgramMark)) + " times");
  };
  for (const char* alias : {"u0", "u1", "u2", "u3", "catchall", "fwd", "ann"})
    for (const std::string& text : Texts(MailboxLx(alias), true)) {
      if (text.find("Returned mail") != std::string::npos) {
        reports.push_back(text);
        continue;
      }
      for (const TMessage& m : r.messages)
        if (text.find("body " + m.token) != std::string::npos) {
          ++copies[m.token][alias];
          checkRewrites(text, m.token + " at " + alias);
        }
    }
  for (const std::string& text : Texts(LinuxForm(testsupport::OutgoingQueueText()), false))
    for (const TMessage& m : r.messages)
      if (text.find("body " + m.token) != std::string::npos) {
        ++copies[m.token][QueuedTo(text)];
        checkRewrites(text, m.token + " queued to " + QueuedTo(text));
      }

  // The incoming queue holds held entries only (a folder of their own,
  // each named in the log as held).
  const std::string logs = Logs();
  std::set<std::string> held;
  std::error_code ec;
  const fs::path queue = LinuxForm(testsupport::IncomingQueueText());
  for (auto it = fs::recursive_directory_iterator(queue, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string text = testsupport::ReadWholeFile(it->path().string());
    std::string whose;
    for (const TMessage& m : r.messages)
      if (text.find(m.token) != std::string::npos) whose = m.token;
    const bool isHeld = it->path().parent_path() != queue && logs.find("held") != std::string::npos &&
                        logs.find(it->path().stem().string()) != std::string::npos;
    if (isHeld) {
      if (!whose.empty()) held.insert(whose);
      r.log << "  held: " << it->path().filename().string() << " " << whose << "\n";
    } else {
      r.Found("queue", "", "the incoming queue holds " + it->path().filename().string() +
                               (whose.empty() ? std::string() : " (" + whose + ")") + " without a reason");
    }
  }

  // An entry whose tries are used up is held: a hold that fails leaves it
  // to be tried again without end.
  for (size_t at = logs.find("could not be held"); at != std::string::npos;
       at = logs.find("could not be held", at + 1)) {
    const size_t start = logs.rfind('\n', at) + 1;
    r.Found("hold", "", "a hold failed: " + logs.substr(start, logs.find('\n', at) - start));
  }

  r.log << "in the end:\n";
  for (const TMessage& m : r.messages) {
    if (fs::exists(m.file)) {
      r.Found("untaken", "", m.token + " was never taken by a spool");
      continue;
    }
    std::set<std::string> expected;
    for (const TLeaf& leaf : m.leaves) {
      expected.insert(leaf.Name());
      const int n = copies[m.token][leaf.Name()];
      const int named = int(std::count_if(reports.begin(), reports.end(), [&](const std::string& report) {
        return report.find("body " + m.token) != std::string::npos &&
               std::any_of(leaf.named.begin(), leaf.named.end(), [&](const std::string& a) {
                 return report.find("\r\n" + a + "\r\n") != std::string::npos;
               });
      }));
      const std::string who = m.token + " for " + leaf.Name();
      r.log << "  " << who << ": " << n << " copies, " << named << " reports\n";
      if (n > 1 + r.kills)
        r.Found("repeated", leaf.Name(),
                who + ": " + std::to_string(n) + " copies with " + std::to_string(r.kills) + " kills");
      if (named > 1 + r.kills)
        r.Found("reports", leaf.Name(), who + ": named in " + std::to_string(named) + " failure reports");
      if (n == 0 && named == 0 && held.count(m.token) == 0)
        r.Found("lost", leaf.Name(), who + ": no copy, no report, not held");
    }
    for (const auto& [place, n] : copies[m.token])
      if (n > 0 && expected.count(place) == 0)
        r.Found("misplaced", place, m.token + ": " + std::to_string(n) + " copies at " + place +
                                        ", not one of its recipients");
  }
}

// The rounds: the first seed from TOLVANE_QUEUE_ROUNDS_SEED or a new one
// each run, printed with each failing round so that it can be replayed.
TEST_F(DeliveryToolQueueRounds, EveryRecipientOnceOrReportedNothingLeftWithoutAReason) {
  uint32_t seed = uint32_t(std::random_device{}());
  if (const char* s = std::getenv("TOLVANE_QUEUE_ROUNDS_SEED"); s && *s) seed = uint32_t(std::strtoul(s, nullptr, 10));
  int rounds = kDefaultRounds;
  if (const char* n = std::getenv("TOLVANE_QUEUE_ROUNDS"); n && *n) rounds = std::max(1, std::atoi(n));
  const char* v = std::getenv("TOLVANE_QUEUE_ROUNDS_VERBOSE");
  const bool verbose = v && *v;
  int failed = 0;
  for (int r = 0; r < rounds; ++r) {
    const uint32_t roundSeed = seed + uint32_t(r);
    TRound round = Plan(roundSeed);
    Play(round);
    Check(round);
    if (verbose) std::printf("seed %u:\n%s%s", roundSeed, round.findings.c_str(), round.log.str().c_str());
    if (round.findings.empty()) continue;
    ++failed;
    ADD_FAILURE() << "round with seed " << roundSeed << " failed; replay it with TOLVANE_QUEUE_ROUNDS_SEED="
                  << roundSeed << " TOLVANE_QUEUE_ROUNDS=1\n"
                  << round.findings << "the round:\n"
                  << round.log.str();
  }
  std::printf("queue rounds: %d of %d failed, seeds %u..%u\n", failed, rounds, seed, seed + uint32_t(rounds - 1));
}

}  // namespace delivery_tool_queue_rounds_test
