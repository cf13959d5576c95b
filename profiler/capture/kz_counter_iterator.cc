// The counter tree iterator: a depth-first walk of a session's counters,
// from every top-level counter or from the counters an options table names
// (a size-prefixed flatbuffers table; field 0 `rootCounterIds`, a vector of
// u32). Each visit reports the counter, its parent, depth, sibling position,
// whether it is a leaf, and the ids on its path from the top.
//
// Counter records are outside input: parent and child chains that loop are
// cut off by the number of counters, and so are sibling chains, so that a
// crafted tree cannot keep a walk going for ever.
#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "profiler/capture/capture_records.h"
#include "profiler/capture/kz_options.h"
#include "profiler/capture/kz_session.h"
#include "profiler/capture/libkz.h"

namespace LibKZ::ctrit {
namespace {

constexpr uint32_t kPathLength = KZ_COUNTER_PATH_LENGTH;
constexpr uint32_t kOptionsInitialBytes = 1024;
constexpr uint32_t kOptionsMaxBytes = 0x7FFFFFFFu;

// Flatbuffers puts field n at vtable offset 4 + 2n, so field 0 is at 4.
constexpr flatbuffers::voffset_t kRootCounterIds = 4;

struct CounterOptionsTable : private flatbuffers::Table {
  // The offset must pass before Roots() follows it, and && keeps that order. An absent field
  // passes as well: Roots() is then null, which ReadOptions treats like an empty list.
  bool Verify(flatbuffers::Verifier& verifier) const {
    return VerifyTableStart(verifier) && VerifyOffset(verifier, kRootCounterIds) &&
           verifier.VerifyVector(Roots()) && verifier.EndTable();
  }
  const flatbuffers::Vector<uint32_t>* Roots() const {
    return GetPointer<const flatbuffers::Vector<uint32_t>*>(kRootCounterIds);
  }
};

struct Links {
  bool found = false;
  uint32_t parentId = 0;
  uint32_t siblingId = 0;
  uint32_t firstChildId = 0;
};

// Copies the link ids out of the record, so callers keep no pointer into the session's data. An
// unknown id gives found == false and zero links; in a found record a link of 0 means there is
// none.
Links ReadLinks(KzSession* session, uint32_t id) {
  Links links;
  const void* data = KzGetCounter(session, id);
  if (data == nullptr) return links;
  const auto* table = flatbuffers::GetRoot<CounterTable>(data);
  links.found = true;
  links.parentId = table->parentId();
  links.siblingId = table->siblingId();
  links.firstChildId = table->firstChildId();
  return links;
}

// The links stay with the entry, so stepping back up needs no second lookup: a popped entry
// already names its next sibling.
struct StackEntry {
  uint32_t id = 0;
  uint32_t firstChildId = 0;
  uint32_t siblingId = 0;
  uint32_t siblingIndex = 0;
};

}  // namespace
}  // namespace LibKZ::ctrit

// Keeps the walk between calls. After a successful step the stack runs from a top-level counter
// down to the one just visited, which node and path describe. Once node.finished is set, Next
// refuses until a reset or a change of options clears it.
struct KzCounterIterator {
  explicit KzCounterIterator(KzSession* s)
      : session(s), options(LibKZ::ctrit::kOptionsInitialBytes, 0) {
    stack.reserve(LibKZ::ctrit::kPathLength);
  }

  // Not owned: the iterator neither adds a reference nor releases one, so the session has to
  // outlive it.
  KzSession* session;
  std::vector<uint8_t> options;
  bool useCallerOptions = false;
  bool optionsRead = false;
  std::vector<uint32_t> starts;
  uint32_t counterCount = 0;
  // Index of the start id being walked. It moves on when that subtree is used up or the id cannot
  // be set up.
  size_t startPosition = 0;
  std::vector<LibKZ::ctrit::StackEntry> stack;
  // Number of ancestors on the stack above the start counter, and so the start's own depth:
  // counter 3 below a top-level counter 1 has startDepth 1.
  uint32_t startDepth = 0;
  // -1 equals no real depth, so the first visit of a walk reports depthChanged.
  int64_t previousDepth = -1;
  bool walking = false;
  // Children and siblings entered in the current subtree, bounded by the
  // number of counters like the other chains.
  uint64_t steps = 0;
  KzCounterNode node = {};
  uint32_t path[LibKZ::ctrit::kPathLength] = {};

  bool ReadOptions();
  bool Begin();
  bool StartSubtree();
  bool Push(uint32_t id, const LibKZ::ctrit::Links& links, uint32_t siblingIndex);
  void Visit(bool wholePath);
  void End();
  bool Next();
};

// Caller ids are taken as given, duplicates included; StartSubtree later passes over those it
// cannot find. Without any, the starts are the counters whose parent is 0.
bool KzCounterIterator::ReadOptions() {
  starts.clear();
  const flatbuffers::Vector<uint32_t>* roots = nullptr;
  if (useCallerOptions) {
    if (!LibKZ::VerifyOptions<LibKZ::ctrit::CounterOptionsTable>(options)) return false;
    roots = flatbuffers::GetSizePrefixedRoot<LibKZ::ctrit::CounterOptionsTable>(options.data())
                ->Roots();
  }
  KzArray* ids = KzGetCounterIds(session);
  // The smaller of the stated count and the words present bounds the loop below. A null array, or
  // one with more than one word per element, counts as no ids.
  const size_t idCount = ids != nullptr && ids->wordsPerElement == 1
                             ? std::min<size_t>(ids->count, ids->words.size())
                             : 0;
  if (roots != nullptr && roots->size() != 0) {
    starts.assign(roots->begin(), roots->end());
  } else {
    for (size_t i = 0; i < idCount; ++i) {
      const LibKZ::ctrit::Links links = LibKZ::ctrit::ReadLinks(session, ids->words[i]);
      if (links.found && links.parentId == 0) starts.push_back(ids->words[i]);
    }
  }
  counterCount = KzGetCounterCount(session);
  // counterCount limits every chain in the walk, and at 0 Push would refuse everything, so the
  // number of listed ids stands in for it.
  if (counterCount == 0) counterCount = static_cast<uint32_t>(idCount);
  KzReleaseArray(ids);
  optionsRead = true;
  return true;
}

bool KzCounterIterator::Begin() {
  stack.clear();
  startPosition = 0;
  node = {};
  previousDepth = -1;
  steps = 0;
  // optionsRead stays false after a failed check, so a later walk tries the buffer again. After a
  // success the start list is reused.
  if (!optionsRead && !ReadOptions()) return false;
  walking = true;
  node.started = 1;
  return true;
}

bool KzCounterIterator::Push(uint32_t id, const LibKZ::ctrit::Links& links, uint32_t siblingIndex) {
  // No valid path is longer than the number of counters, so a deeper stack means a loop.
  if (stack.size() >= counterCount) return false;
  stack.push_back({id, links.firstChildId, links.siblingId, siblingIndex});
  return true;
}

void KzCounterIterator::Visit(bool wholePath) {
  const LibKZ::ctrit::StackEntry& top = stack.back();
  const uint32_t depth = static_cast<uint32_t>(stack.size() - 1);
  node.counterId = top.id;
  node.parentId = stack.size() > 1 ? stack[stack.size() - 2].id : 0;
  node.depth = depth;
  node.startDepth = startDepth;
  // For start 3 below counter 1 the stack is [1, 3]: depth 1, startDepth 1, so 0 below the start.
  node.depthBelowStart = depth - startDepth;
  node.siblingIndex = top.siblingIndex;
  node.isLeaf = top.firstChildId == 0;
  node.depthChanged = static_cast<int64_t>(depth) != previousDepth;
  node.pathTruncated = stack.size() > LibKZ::ctrit::kPathLength;
  previousDepth = depth;
  // A new start changes the ancestors, so the path is rewritten. Within a subtree only the entry
  // at the current depth differs, as the ones above it were written on the way down.
  if (wholePath) {
    const size_t n = std::min<size_t>(stack.size(), LibKZ::ctrit::kPathLength);
    for (size_t i = 0; i < n; ++i) path[i] = stack[i].id;
  } else if (depth < LibKZ::ctrit::kPathLength) {
    path[depth] = top.id;
  }
}

// Sets up the next start id that can be set up; false when none is left.
bool KzCounterIterator::StartSubtree() {
  while (startPosition < starts.size()) {
    const uint32_t id = starts[startPosition];
    stack.clear();
    const bool locked = KzLockSession(session);
    bool accepted = false;
    const LibKZ::ctrit::Links links = LibKZ::ctrit::ReadLinks(session, id);
    if (links.found) {
      // The ancestors, nearest first, then pushed from the top down.
      std::vector<std::pair<uint32_t, LibKZ::ctrit::Links>> ancestors;
      uint32_t parent = links.parentId;
      bool chainOk = true;
      while (parent != 0) {
        // With 3 counters a fourth ancestor can only come from a loop, so the start id is given
        // up.
        if (ancestors.size() >= counterCount) {
          chainOk = false;
          break;
        }
        const LibKZ::ctrit::Links up = LibKZ::ctrit::ReadLinks(session, parent);
        if (!up.found) {
          chainOk = false;
          break;
        }
        ancestors.emplace_back(parent, up);
        parent = up.parentId;
      }
      if (chainOk) {
        accepted = true;
        for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
          if (!Push(it->first, it->second, 0)) {
            accepted = false;
            break;
          }
        }
        if (accepted) {
          // Set after the ancestors and before the start itself, so that it counts the ancestors
          // alone.
          startDepth = static_cast<uint32_t>(stack.size());
          accepted = Push(id, links, 0);
        }
      }
    }
    if (locked) KzUnlockSession(session);
    if (accepted) {
      steps = 0;
      Visit(true);
      return true;
    }
    stack.clear();
    ++startPosition;
  }
  return false;
}

// Clears the stack but leaves the last counter's fields in node; only started and finished change.
void KzCounterIterator::End() {
  walking = false;
  stack.clear();
  node.started = 0;
  node.finished = 1;
}

// Takes one step. With 1 holding children 2 and 3, the calls visit 1, then child 2, then pop 2 and
// take its sibling 3; the next call pops 3 and 1 and ends the walk.
bool KzCounterIterator::Next() {
  if (node.finished) return false;
  if (!walking) {
    if (!Begin()) {
      End();
      return false;
    }
    if (StartSubtree()) return true;
    End();
    return false;
  }
  // The first child of the top counter, else the next sibling of the
  // nearest counter that has one, up to the start counter.
  uint32_t candidate = stack.back().firstChildId;
  uint32_t siblingIndex = 0;
  while (true) {
    // A loop such as 2 to 3 and back to 2 uses up the steps; from then on candidates are ignored
    // and the stack only unwinds. The limit starts afresh with each start counter.
    if (candidate != 0 && steps < counterCount) {
      ++steps;
      const LibKZ::ctrit::Links links = LibKZ::ctrit::ReadLinks(session, candidate);
      if (links.found && Push(candidate, links, siblingIndex)) {
        Visit(false);
        return true;
      }
    }
    // A copy, because pop_back ends the life of the entry whose sibling is needed below.
    const LibKZ::ctrit::StackEntry popped = stack.back();
    stack.pop_back();
    // The start counter itself has been popped. Its siblings lie outside the chosen subtree, so
    // the next start id follows.
    if (stack.size() <= startDepth) {
      ++startPosition;
      if (StartSubtree()) return true;
      End();
      return false;
    }
    candidate = popped.siblingId;
    siblingIndex = popped.siblingIndex + 1;
  }
}

extern "C" {

// The caller owns the result and gives it back through KzCounterIteratorDestroy.
KzCounterIterator* KzCounterIteratorCreate(KzSession* session) {
  if (session == nullptr) return nullptr;
  KzRefreshIfInvalidated(session);
  return std::make_unique<KzCounterIterator>(session).release();
}

void KzCounterIteratorDestroy(KzCounterIterator* iterator) {
  // The handle was released from a unique_ptr at creation; take it back.
  const std::unique_ptr<KzCounterIterator> owned(iterator);
}

// Also makes the options count as unread. Bytes written to the buffer after a walk has read it
// take effect only through this call, which ends the current walk too.
void KzCounterIteratorUseDefaultOptions(KzCounterIterator* iterator, bool useDefault) {
  if (iterator == nullptr) return;
  KzRefreshIfInvalidated(iterator->session);
  iterator->useCallerOptions = !useDefault;
  iterator->optionsRead = false;
  iterator->walking = false;
  iterator->node.finished = 0;
}

// The buffer grows but does not shrink, and growing may move it, so a pointer from an earlier call
// must not be used after a larger request.
void* KzCounterIteratorGetOptionsBuffer(KzCounterIterator* iterator, uint32_t size) {
  if (iterator == nullptr) return nullptr;
  KzRefreshIfInvalidated(iterator->session);
  if (size > LibKZ::ctrit::kOptionsMaxBytes) return nullptr;
  if (iterator->options.size() < size) iterator->options.resize(size, 0);
  return iterator->options.data();
}

bool KzCounterIteratorNext(KzCounterIterator* iterator) {
  if (iterator == nullptr) return false;
  KzRefreshIfInvalidated(iterator->session);
  return iterator->Next();
}

// Leaves optionsRead alone, so the next walk uses the same start ids.
void KzCounterIteratorReset(KzCounterIterator* iterator) {
  if (iterator == nullptr) return;
  KzRefreshIfInvalidated(iterator->session);
  iterator->walking = false;
  iterator->stack.clear();
  iterator->node.finished = 0;
}

// Points into the iterator: the next step overwrites the values, and destroying the iterator ends
// them.
const KzCounterNode* KzCounterIteratorGetNode(KzCounterIterator* iterator) {
  if (iterator == nullptr) return nullptr;
  KzRefreshIfInvalidated(iterator->session);
  return &iterator->node;
}

// The count is the fixed array length, not the current depth. Entries beyond node.depth may come
// from earlier visits, so the node tells how many belong to the current path.
const uint32_t* KzCounterIteratorGetPath(KzCounterIterator* iterator, uint32_t* count) {
  if (count != nullptr) *count = 0;
  if (iterator == nullptr) return nullptr;
  KzRefreshIfInvalidated(iterator->session);
  if (count != nullptr) *count = LibKZ::ctrit::kPathLength;
  return iterator->path;
}

uint32_t KzCounterIteratorGetPathId(KzCounterIterator* iterator, uint32_t index) {
  if (iterator == nullptr) return 0;
  KzRefreshIfInvalidated(iterator->session);
  return index < LibKZ::ctrit::kPathLength ? iterator->path[index] : 0;
}

}  // extern "C"
