// The filter plug-in list: entries loading their libraries, the list
// replaced whole under lock 0, and the walk with its hook entries.
#include "filtering/content/FilterPluginList.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/CommandUnit.h"
#include "core/NeighbourHooks.h"
#include "core/SMTPConnectionLayout.h"
#include "core/TextHelpers.h"
#include "foundation/MimeUnit.h"
#include "platform/Library.h"
#include "platform/Mutex.h"

namespace {

using CL = TSMTPConnectionLayout;

// This global lock and ListMutex are both held around each access to the list pointer, taken in
// that order. Code that takes them the other way round could deadlock with these functions.
constexpr uint8_t kPluginListLock = 0;
constexpr size_t kPluginReplyMax = 255;

// One library with its entry points and reply texts. Once in the list an entry is shared as const,
// so a walk reads its fields without a lock. Copying is deleted because two copies would close the
// same library handle twice.
struct TFilterPlugin {
  int32_t Loaded = 0;
  TFilterProc FilterProc = nullptr;
  TFilterProc2 FilterProc2 = nullptr;
  std::string RejectText;
  std::string ReplyLine;
  bool Enabled = false;
  platform::LibraryHandle library = nullptr;

  TFilterPlugin() = default;
  TFilterPlugin(const TFilterPlugin&) = delete;
  TFilterPlugin& operator=(const TFilterPlugin&) = delete;
  ~TFilterPlugin() { platform::CloseLibrary(library); }
};

using TPluginEntry = std::shared_ptr<const TFilterPlugin>;
using TPluginList = std::shared_ptr<const std::vector<TPluginEntry>>;

// Guards the pointer itself when the global lock table does not exist yet.
platform::Mutex& ListMutex() {
  static platform::Mutex mu;
  return mu;
}

// Null means that no list exists, which AreFilterPluginsLoaded tells apart from a list that does.
// The function-local static is built on first use, so a caller running during static
// initialisation finds it ready.
TPluginList& CurrentList() {
  static TPluginList list;
  return list;
}

// The pointer is copied while both locks are held; the caller then reads the vector without them.
// A published vector is not modified again, so the snapshot stays consistent and keeps its
// entries, and so their libraries, alive.
TPluginList SnapshotList() {
  TGlobalLockGuard lock(kPluginListLock);
  std::lock_guard<platform::Mutex> g(ListMutex());
  return CurrentList();
}

// Writes no terminator itself: the caller must have zeroed the field, and the cut to one byte less
// than its size leaves the last zero in place.
void CopyField(uint8_t* at, const std::string& text) {
  std::memcpy(at, text.data(), std::min(text.size(), kFilterMessageFieldSize - 1));
}

bool HookAreFilterPluginsLoaded() { return AreFilterPluginsLoaded(); }

int32_t HookRunFilterPlugins(const std::string& messageFile, std::string& reply, uint8_t* context) {
  return RunFilterPlugins(messageFile, reply, context);
}

void InstallFilterPluginListHooks(TNeighbourHooks& hooks) {
  hooks.AreFilterPluginsLoaded = HookAreFilterPluginsLoaded;
  hooks.RunFilterPlugins = HookRunFilterPlugins;
}

const bool kFilterPluginListHooksInstalled = AddNeighbourHooksInstaller(InstallFilterPluginListHooks);

}  // namespace

bool AddFilterPlugin(const TFilterPluginSetup& setup, std::string& error) {
  error.clear();
  auto entry = std::make_shared<TFilterPlugin>();
  entry->RejectText = CutTo(setup.rejectText, kPluginReplyMax);
  entry->ReplyLine = CutTo(setup.replyLine, kPluginReplyMax);
  entry->Enabled = setup.enabled;
  // Loading happens before the locks are taken, so a slow library start does not hold up walks.
  entry->library = platform::OpenLibrary(setup.path);
  if (entry->library) {
    entry->Loaded = 1;
    // A library that opens but has neither symbol still counts as loaded; a walk stops at it all
    // the same, because there is no function to call.
    entry->FilterProc = reinterpret_cast<TFilterProc>(platform::FindLibrarySymbol(entry->library, "QuelmFilterProc"));
    entry->FilterProc2 =
        reinterpret_cast<TFilterProc2>(platform::FindLibrarySymbol(entry->library, "QuelmFilterProc2"));
  } else {
    error = platform::LastLibraryError();
  }
  TGlobalLockGuard lock(kPluginListLock);
  std::lock_guard<platform::Mutex> g(ListMutex());
  auto next = std::make_shared<std::vector<TPluginEntry>>();
  // Copies the shared pointers, not the entries, so the old and new lists own the same libraries
  // and dropping the old list closes none of them.
  if (CurrentList()) *next = *CurrentList();
  next->push_back(std::move(entry));
  CurrentList() = std::move(next);
  return error.empty();
}

void ClearFilterPlugins() {
  TPluginList old;
  {
    TGlobalLockGuard lock(kPluginListLock);
    std::lock_guard<platform::Mutex> g(ListMutex());
    old.swap(CurrentList());
  }
  // The libraries are released here, outside the lock, unless a walk still
  // holds its entries.
}

bool AreFilterPluginsLoaded() { return SnapshotList() != nullptr; }

void BuildFilterMessageBlock(const std::string& messagePath, const uint8_t* context, uint8_t* block) {
  std::memset(block, 0, kFilterMessageBlockSize);
  std::string sender, recipients;
  if (context) {
    sender = CL::kSender.Get(platform::RecordView(context, kSMTPConnectionSize));
    recipients = NeighbourHooks().GetContextRecipients(context);
  } else {
    sender = DecodeHeaderWords(GetHeaderFromFile(messagePath, "From: "), hdmUtf8, false);
    recipients = DecodeHeaderWords(GetHeaderFromFile(messagePath, "To: "), hdmUtf8, false);
  }
  CopyField(block, sender);
  CopyField(block + kFilterMessageFieldSize, recipients);
  CopyField(block + 2 * kFilterMessageFieldSize, messagePath);
}

int32_t RunFilterPlugins(const std::string& messagePath, std::string& reply, uint8_t* context) {
  const size_t count = [] {
    const TPluginList list = SnapshotList();
    return list ? list->size() : size_t(0);
  }();
  if (count == 0) return 0;
  // One block serves the whole walk and is handed out writable, so what a simple plug-in changes
  // in it is seen by the entries after it.
  uint8_t block[kFilterMessageBlockSize];
  BuildFilterMessageBlock(messagePath, context, block);

  int32_t value = 0;
  // The count is fixed at the start, so entries appended during the walk are not reached. If the
  // list became shorter or was dropped, entry stays null and the walk ends.
  for (size_t i = 0; i < count; ++i) {
    // The entry is read afresh: the list may have been replaced meanwhile.
    TPluginEntry entry;
    {
      const TPluginList list = SnapshotList();
      if (list && i < list->size()) entry = (*list)[i];
    }
    TFilterProc proc = nullptr;
    TFilterProc2 proc2 = nullptr;
    if (entry && entry->Enabled && entry->Loaded != 0) {
      proc = entry->FilterProc;
      proc2 = entry->FilterProc2;
    }
    // Reaching this point means that earlier entries returned 0, so leaving here gives 0.
    if (!proc && !proc2) break;
    try {
      // The extended entry point wins when a library has both. Its own reply comes before the
      // configured ReplyLine.
      if (proc2) {
        std::string r;
        value = CallExtendedFilterPlugin(proc2, block, context, r);
        if (value != 0) {
          reply = !r.empty() ? r : entry->ReplyLine;
          break;
        }
      } else {
        value = proc(block);
        if (value != 0) {
          const std::string& text = entry->RejectText.empty() ? std::string(kFilterRejectDefault) : entry->RejectText;
          // A configured ReplyLine is used as it stands; otherwise the reject text gets a code, so
          // "No" becomes "554 5.7.1 No".
          reply = !entry->ReplyLine.empty() ? entry->ReplyLine : CutTo("554 5.7.1 " + text, kPluginReplyMax);
          break;
        }
      }
    } catch (...) {
      // A failure inside a plug-in ends the walk without a refusal.
      return 0;
    }
  }
  return value;
}
