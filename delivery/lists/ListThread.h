// The distribution of one list posting to the list's members: a worker
// thread per posting that reads the members from a snapshot, filters them by
// their member flags and hands them to recipient processing in batches, and
// the list's daily digest files.
//
// Threads live in one process-wide registry (a platform::ThreadGroup: each
// joined soon after it ends, a parent's forgotten in a child after fork);
// WaitForListThreads (called by the library's Done and at unload) waits
// until every running distribution of this process has ended.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/AccountRecord.h"
#include "core/HandOn.h"
#include "core/MessageFilePath.h"

class TSMTPConnection;

// What a distribution thread starts with; everything is copied into it.
struct TListThreadStart {
  TMessageFilePath messageFile;  // the thread's own copy of the prepared message (it deletes it)
  std::string poster;          // envelope sender of the posting
  std::string memberArgument;  // member file path, or for database sources the database source text
  std::string domain;          // the list's domain
  int32_t nestingDepth = 0;
  TUserSettings list;          // copy of the list's account record
  bool spam = false;
  std::string messageId;       // the posting's message id
};

// The thread's constructor: applies the pending removals, takes the member
// snapshot and starts the thread. The caller holds global lock 0; the thread
// begins work only after it was left. Never throws.
void StartListThread(const TListThreadStart& start);

// The same distribution made on the calling thread, returning once every
// member's batch was handed on and settled: for a posting whose delivery
// is settled by its owner (the incoming queue), so that the posting leaves
// the queue only after each member took it, was queued again or is covered
// by a report, and a process killed meanwhile leaves it queued. False when
// a member's copy could be neither queued again nor reported.
bool RunListDistribution(const TListThreadStart& start);

// Appends the context's current message to the list's digest files of today
// (index yyyymmdd.lst, body yyyymmdd.tmp in the list folder) under an
// exclusive lock on the index. The body entry is written and flushed before
// its index line, and while both are written yyyymmdd.jnl holds the sizes
// the files had: an entry a killed process or a failed write left
// unfinished is cut away (or kept when whole) before the next one is
// numbered, so index line N always belongs to body entry N. True once the
// entry's index line is on the disk (the entry counts from then on); false
// when the entry was not added, so adding it again later makes it once.
THandOn AddMessageToListDigest(TSMTPConnection& context, TAccountRecordView list, const std::string& domain);

// Tests: asked before each file step of a digest entry (1 the journal, 2
// the body write, 3 its flush, 4 the index write, 5 its flush, 6 the
// journal's removal); false stops the entry there and leaves the files as
// a process killed at that point would. Empty removes it.
using TListDigestStepHook = std::function<bool(int step)>;
void SetListDigestStepHookForTest(TListDigestStepHook hook);

// Tells the list's owner that the list has more members than its limit
// allows. context may be null.
void SendListMembersLimitReport(TAccountRecordView list, const std::string& domain, TSMTPConnection* context);

// Waits until every running distribution thread has ended.
void WaitForListThreads();

// Tests: called by StartListThread with its argument before anything else.
// Empty removes the observer.
using TListThreadObserver = std::function<void(const TListThreadStart&)>;
void SetListThreadObserverForTest(TListThreadObserver observer);

// Tests: called with the batch context just before each batch is handed to
// recipient processing (on the distribution's thread). Empty removes it.
using TListBatchObserver = std::function<void(const TSMTPConnection&)>;
void SetListBatchObserverForTest(TListBatchObserver observer);

// The number of this process's distribution threads that have not ended
// yet.
size_t RunningListThreads();

// Tests: the bytes of postings examined so far by personalisation, while
// collecting the names and writing the personal copies (all threads).
uint64_t ListPersonalisationWorkForTest();
