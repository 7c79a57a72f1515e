// The incoming queue (later: its folder, envelope files, workers and the
// filter pipeline) and the two routines of the outgoing queue's names that
// belong with it: the retry name of a queue file and the count of waiting
// queue files.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "platform/DateTime.h"

class TSMTPConnection;

// Gives name (a system path) its retry form for the attempt, due at when
// (now when when is no valid DOS date-time): in the file name, the text
// from the first "-" up to the first "." is removed, then "-" + the DOS
// date-time in decimal and "_" + attempt are put before the first ".";
// x1-123_1.tmp for attempt 2 becomes x1-D_2.tmp. The folder is the retry
// folder unless keepFolder (then name's own); it is created.
void SetQueueFileSchedule(std::string& name, int32_t attempt, bool keepFolder, platform::TDateTime when);

// The number of files (folders not counted) in folder (a system path with
// its trailing separator) whose names match "*.tmp"; with stopAtFirst at
// most 1. A missing or unreadable folder counts 0.
int32_t CountQueueFiles(const std::string& folder, bool stopAtFirst);

// Hands a delivery to the incoming queue instead of making it now: a copy
// of the context, with recipients as its list when not empty; move hands
// the message file over (else it stays the caller's); resetAfter resets the
// context. Until the queue exists the copy is delivered at once, as a
// direct call of recipient processing, so nothing handed in is lost.
// The answer is whether the message was handed over.
bool QueueLocalDelivery(TSMTPConnection& context, bool resetAfter, const std::string& recipients, bool move);

// Writes the context's envelope and puts its message file into the
// incoming queue (moved when move, else copied), then starts a worker;
// resetAfter resets the context on success. Not built yet: false.
bool SpoolToIncomingQueue(TSMTPConnection& context, bool resetAfter, bool move);

// Starts one more queue worker unless setting 458 forbids it.
void StartIncomingQueueThread();

// Library unload and Done: no new worker starts; the running ones end after
// their current message and are joined.
void StopIncomingQueueThreads();

// One line to the queue log (kind 20, source "SYSTEM", level 1).
void LogQueueEvent(const std::string& text);

// Replaces QueueLocalDelivery (tests); an empty handler puts it back.
using TQueueLocalDeliveryHandler =
    std::function<void(TSMTPConnection& context, bool resetAfter, const std::string& recipients, bool move)>;
void SetQueueLocalDeliveryForTest(TQueueLocalDeliveryHandler handler);
