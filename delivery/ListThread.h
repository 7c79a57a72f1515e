// The distribution of one list posting to the list's members: a worker
// thread per posting that reads the members from a snapshot, filters them by
// their member flags and hands them to recipient processing in batches, and
// the list's daily digest files.
//
// Threads live in one process-wide registry; WaitForListThreads (called by
// the library's Done and at unload) waits until every running distribution
// has ended.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/AccountRecord.h"

class TSMTPConnection;

// What a distribution thread starts with; everything is copied into it.
struct TListThreadStart {
  std::string messageFile;     // the thread's own copy of the prepared message (it deletes it)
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

// Appends the context's current message to the list's digest files of today.
void AddMessageToListDigest(TSMTPConnection& context, TAccountRecordView list, const std::string& domain);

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

// The number of distribution threads that have not ended yet.
size_t RunningListThreads();

// Tests: the bytes of postings examined so far by personalisation, while
// collecting the names and writing the personal copies (all threads).
uint64_t ListPersonalisationWorkForTest();
