// Configuration identifiers 326, 327 and 479-482 read the word database's
// header figures: spam.db files (and their companions) written by Python
// into the installation's spam folder, read through the exports.
#include <filesystem>
#include <string>

#include "ApiTestSupport.h"
#include "core/CommandUnit.h"
#include "filtering/settings/AntispamSettings.h"
#include "platform/Path.h"

namespace {

using apitest::ApiTest;
namespace fs = std::filesystem;

// argv: folder, main header (or "-" for no file), companion header (or
// "-"), word lines. Prints the size of spam.db as os.stat gives it.
const char kWriteScript[] = R"PY(
import sys, os
folder, main, companion, words = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
os.makedirs(folder, exist_ok=True)
for name, header in (("spam.db", main), ("spam.db.usr", companion)):
    path = os.path.join(folder, name)
    if os.path.exists(path): os.remove(path)
    if header == "-": continue
    with open(path, "wb") as f:
        f.write(header.encode("latin-1") + b"\r\n")
        for i in range(words): f.write(b"word%d\t45000\t%d\t%d\r\n" % (i, i, 2 * i))
print(os.stat(os.path.join(folder, "spam.db")).st_size if main != "-" else 0)
)PY";

// Each case replaces the files in the installation's spam folder and then reads the identifiers
// again, so the tests run on one initialised installation.
class SpamDatabaseInfo : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    InitInstallation();
  }

  // The script deletes both files before it looks at the headers, so "-" really means an absent
  // file and nothing of the previous case remains. The same number of word lines goes into each
  // file that is written. The result is parsed from the script's output, so text that is not a
  // number throws here.
  int64_t Write(const std::string& main, const std::string& companion, int words) {
    std::string out;
    EXPECT_EQ(testsupport::RunProgram({testsupport::kPython, "-c", kWriteScript, platform::ToLinuxPath(GetSpamDir()),
                                       main, companion, std::to_string(words)},
                                      out),
              0)
        << out;
    return std::stoll(out);
  }
};

TEST_F(SpamDatabaseInfo, IdentifiersReadTheDatabaseHeaders) {
  // Header fields are total, genuine, spam, date and text. With the companion in use the three
  // counts add up: 1000 + 2 = 1002 declared, 10 + 5 = 15 spam and 20 + 4 = 24 genuine, while text
  // and date come from spam.db alone.
  struct Case {
    const char* name;
    std::string main, companion;
    int words;
    bool useCompanion;
    std::string text, date;
    int64_t declared, spam, genuine;
  } cases[] = {
      {"with companion", "1000\t20\t10\t2024/06/01\tTest words", "2\t4\t5\t2024/7/1\tuser words", 1000, true,
       "Test words", "2024-06-01", 1002, 15, 24},
      {"companion not used", "1000\t20\t10\t2024/06/01\tTest words", "2\t4\t5\t2024/7/1\tuser words", 1000, false,
       "Test words", "2024-06-01", 1000, 10, 20},
      {"companion missing", "7\t3\t2\t2026/12/31\tdesc", "-", 7, true, "desc", "2026-12-31", 7, 2, 3},
      {"only the companion", "-", "2\t4\t5\t2024/7/1\tuser words", 0, true, "", "", 2, 5, 4},
      {"date as written", "7\t3\t2\tlast week\tdesc", "-", 7, true, "desc", "last week", 7, 2, 3},
      {"header alone", "5", "-", 0, true, "", "", 5, 0, 0},
      {"no files", "-", "-", 0, true, "", "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t size = Write(c.main, c.companion, c.words);
    // The setting is written for every case, because the value left by the previous case would
    // otherwise still apply.
    const std::string line = std::string("SpamUseCustomDB=") + (c.useCompanion ? "1" : "0");
    ApplySpamSettingLines(&line, 1);
    EXPECT_EQ(GetText(327), c.text);
    EXPECT_EQ(GetText(326), c.date);
    EXPECT_EQ(GetInt(480), c.declared);
    EXPECT_EQ(GetInt(481), c.spam);
    EXPECT_EQ(GetInt(482), c.genuine);
    // The size is that of spam.db alone: the companion adds nothing to it, and without spam.db it
    // is 0 even when the companion exists.
    EXPECT_EQ(GetInt(479), size);
  }
}

}  // namespace
