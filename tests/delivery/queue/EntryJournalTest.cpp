// A queue entry's journal: its tokens read back from an envelope's text
// (cut tokens and envelopes of an earlier form), the steps a delivery names
// and the marks a new entry for a recipient takes along.
#include "delivery/queue/EntryJournal.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace entry_journal_test {

constexpr char kFourLines[] = "image\r\npeer\r\n<a@b>;\r\n,,0;\r\n";

struct TParseCase {
  const char* name;
  std::string tail;  // after the four lines
  std::set<std::string> done;
  int keptWhole;
};

TEST(EntryJournal, TokensReadBackFromTheEnvelope) {
  const TParseCase cases[] = {
      {"earlier form: none", "", {}, 0},
      {"taken and settled", EntryJournalToken(TTargetOutcome::Taken, "news>bob") +
                                EntryJournalToken(TTargetOutcome::Settled, "news>carol"),
       {"news>bob", "news>carol"}, 0},
      {"cut short by a kill", EntryJournalToken(TTargetOutcome::Taken, "r>#Copy>carol") + ";Tr", {"r>#Copy>carol"}, 0},
      {"a cut token before a whole one", ";Tr" + EntryJournalToken(TTargetOutcome::Taken, "x"), {"x"}, 0},
      {"kept-whole tries", ";K!;K!;K", {}, 2},
      {"keys with separators", EntryJournalToken(TTargetOutcome::Taken, "a;b!c%d e\r\n"), {"a;b!c%d e\r\n"}, 0},
      {"unknown kinds", ";Xa!;!;T!", {}, 0},
  };
  for (const TParseCase& k : cases) {
    SCOPED_TRACE(k.name);
    const TEntryJournalState state = ParseEntryJournal(std::string(kFourLines) + k.tail);
    EXPECT_EQ(state.done, k.done);
    EXPECT_EQ(state.keptWholeTries, k.keptWhole);
  }
  // Tokens without four lines before them are no journal.
  EXPECT_TRUE(ParseEntryJournal("image\r\npeer\r\n;Tx!").done.empty());
}

// A walk names each recipient as a step; without an installed journal
// nothing counts as done. With one, a target below the chain is done once
// recorded, and a new entry for a recipient takes along the marks below it,
// named from it: a list member's (the chain ends above it) and the route's
// own address tried again (the chain ends in it).
TEST(EntryJournal, StepsAndMarksANewEntryTakesAlong) {
  {
    const TEntryTarget step("<News@Local.test>");
    EXPECT_EQ(CurrentEntryChain(), "news@local.test");
    EXPECT_FALSE(step.Done());
  }
  TEntryJournalState state;
  state.done = {"news@local.test>bob@local.test>#store:x", "news@local.test>carol@local.test",
                "r@local.test>#Copy>carol@local.test", "other>bob@local.test"};
  TEntryJournal journal(platform::OwnStateFile::None(), state);
  const TEntryJournalScope scope(&journal);
  {
    const TEntryTarget list("news@local.test");
    EXPECT_FALSE(list.Done());
    EXPECT_TRUE(EntryTargetDone("<carol@local.test>"));
    EXPECT_FALSE(EntryTargetDone("<dave@local.test>"));
    RecordEntryTarget("<dave@local.test>", TTargetOutcome::Taken);
    EXPECT_TRUE(EntryTargetDone("<dave@local.test>"));
    EXPECT_EQ(journal.InheritedBy({"<bob@local.test>"}, CurrentEntryChain()),
              EntryJournalToken(TTargetOutcome::Taken, "bob@local.test>#store:x"));
  }
  {
    const TEntryTarget route("r@local.test");
    EXPECT_EQ(journal.InheritedBy({"<r@local.test>"}, CurrentEntryChain()),
              EntryJournalToken(TTargetOutcome::Taken, "r@local.test>#Copy>carol@local.test"));
  }
  EXPECT_EQ(CurrentEntryChain(), "");
  {
    const TEntryJournalScope none(nullptr);
    EXPECT_FALSE(EntryTargetDone("news@local.test"));
  }
}

// A hand-on one try makes twice below the same step (two messages to one
// instant-message target) keeps a mark for each: both are made on the
// first try, and a later try, naming them in the same order, finds both
// done; a third it never made is not. Without a journal the name is as
// given.
TEST(EntryJournal, AHandOnNamedAgainInOneTryKeepsAMarkOfItsOwn) {
  EXPECT_EQ(RepeatableEntryTarget("#im:joe"), "#im:joe");
  EXPECT_EQ(RepeatableEntryTarget("#im:joe"), "#im:joe");
  TEntryJournalState done;
  {
    TEntryJournal first(platform::OwnStateFile::None(), TEntryJournalState());
    const TEntryJournalScope scope(&first);
    const TEntryTarget route("r@local.test");
    for (int i = 0; i < 2; ++i) {
      const TEntryTarget im(RepeatableEntryTarget("#im:joe"));
      EXPECT_FALSE(im.Done()) << i;
      im.Record(TTargetOutcome::Taken);
    }
    // The same name below another step counts on its own.
    const TEntryTarget other("#notice:2");
    EXPECT_FALSE(TEntryTarget(RepeatableEntryTarget("#im:joe")).Done());
    EXPECT_TRUE(first.Done("r@local.test>#im:joe"));
    EXPECT_TRUE(first.Done("r@local.test>#im:joe#2"));
    done.done = {"r@local.test>#im:joe", "r@local.test>#im:joe#2"};
  }
  TEntryJournal later(platform::OwnStateFile::None(), done);
  const TEntryJournalScope scope(&later);
  const TEntryTarget route("r@local.test");
  EXPECT_TRUE(TEntryTarget(RepeatableEntryTarget("#im:joe")).Done());
  EXPECT_TRUE(TEntryTarget(RepeatableEntryTarget("#im:joe")).Done());
  EXPECT_FALSE(TEntryTarget(RepeatableEntryTarget("#im:joe")).Done());
}

}  // namespace entry_journal_test
