// Kernel diagnostics. A violated kernel invariant is reported as a fixed tag:
// the name of the kernel unit that checks it, a comma and a number
// ("Kernel,436"). The numbers only tell the checks of one unit apart: they
// are fixed identifiers, not line numbers of this source, and never change
// when the code moves, so a tag in a log, a crash report or a test always
// names the same check. DiagTag below is the table of every tag, by the
// check that raises it. The build tag and a hyphen go in front
// ("zvt-Kernel,436"), and the whole goes to the panic hook of the hook
// table, which ends the process in this system. With no hook installed the
// kernel goes on.
#pragma once

namespace STM {

// The build tag in front of every diagnostic.
inline constexpr const char kBuildTag[] = "zvt";

namespace DiagTag {

// --- Handles, object pools, reference counts and finalisation ---
// An operation received a handle whose address part is 0.
inline constexpr const char kNullHandle[] = "Kernel,2196";
// The same null handle, where the operation needs the object.
inline constexpr const char kNullHandleNeeded[] = "Kernel,2211";
// An object's type byte is above 6.
inline constexpr const char kObjectTypeUnknown[] = "Kernel,1284";
// Finalisation of an unknown type.
inline constexpr const char kFinaliseTypeUnknown[] = "Kernel,2472";
// Destroy through a handle slot that already holds 0.
inline constexpr const char kDestroyEmptySlot[] = "Kernel,2172";
// An object is finalised while its reference count is not 0.
inline constexpr const char kFinalisedWithReferences[] = "Object,31";
// An object is finalised while routines still wait on it.
inline constexpr const char kFinalisedWithWaiters[] = "Object,32";
// A reference is taken on an object whose count is 0.
inline constexpr const char kRetainAtZero[] = "Object,40";
// A reference is released on an object whose count is 0.
inline constexpr const char kReleaseAtZero[] = "Object,55";
// A latch, strand-lock or scheduler wait without deadline ended as timed out.
inline constexpr const char kInfiniteWaitTimedOut[] = "Object,69";
// An object is counted under its label but has none.
inline constexpr const char kLabelMissing[] = "Kernel,956";

// --- Pages and records ---
// A slab or another kernel page block could not be mapped.
inline constexpr const char kPagesNotMapped[] = "Manager,23";
// No thread record could be taken from the pools.
inline constexpr const char kNoThreadRecord[] = "Kernel,2256";
// The calling thread's record was already torn down.
inline constexpr const char kThreadRecordTornDown[] = "Kernel,2228";

// --- Mutex, condition, semaphore and latch ---
// A mutex is finalised while its state is not 0.
inline constexpr const char kMutexFinalisedLocked[] = "Mutex,85";
// A mutex lock without deadline ended as timed out.
inline constexpr const char kMutexLockTimedOut[] = "Mutex,160";
// A condition wait without deadline ended as timed out.
inline constexpr const char kConditionWaitTimedOut[] = "Condition,35";
// A new semaphore's state word was not 0.
inline constexpr const char kSemaphoreStateNotClear[] = "Semaphore,11";
// A semaphore is finalised while permits are out.
inline constexpr const char kSemaphoreFinalisedInUse[] = "Semaphore,16";
// Acquire with a count of 0 or above the maximum.
inline constexpr const char kSemaphoreAcquireCount[] = "Semaphore,45";
// Acquire without deadline ended as timed out.
inline constexpr const char kSemaphoreAcquireTimedOut[] = "Semaphore,68";
// Release with a count of 0 or above the maximum.
inline constexpr const char kSemaphoreReleaseCount[] = "Semaphore,77";
// Release of more permits than are out.
inline constexpr const char kSemaphoreReleaseTooMany[] = "Semaphore,78";
// A latch count of 0 or above 0xFFFFFFFF.
inline constexpr const char kLatchCount[] = "Latch,11";
// A new latch's state word was not 0.
inline constexpr const char kLatchStateNotClear[] = "Latch,12";
// A latch is finalised before it has opened.
inline constexpr const char kLatchFinalisedClosed[] = "Latch,17";

// --- Strands and scheduler objects ---
// A strand is finalised with deferred completions.
inline constexpr const char kStrandFinalisedDeferred[] = "Strand,15";
// A strand is finalised locked.
inline constexpr const char kStrandFinalisedLocked[] = "Strand,16";
// A strand is finalised owned.
inline constexpr const char kStrandFinalisedOwned[] = "Strand,17";
// A strand is finalised with tasks pending.
inline constexpr const char kStrandFinalisedPending[] = "Strand,18";
// A counted pending task is not in the used ring.
inline constexpr const char kStrandTaskMissing[] = "Strand,95";
// A scheduler object is finalised with threads bound to it.
inline constexpr const char kSchedulerFinalisedBound[] = "Scheduler,16";
// A thread with the no-yield flag yields or helps run a queue.
inline constexpr const char kNoYieldHelps[] = "Kernel,2125";

// --- Threads and placement ---
// A new thread object already had the joinable bit.
inline constexpr const char kThreadAlreadyJoinable[] = "Thread,12";
// A thread object is finalised while joinable.
inline constexpr const char kFinalisedJoinable[] = "Thread,37";
// A thread object is finalised set to auto-place.
inline constexpr const char kFinalisedAutoPlaced[] = "Thread,38";
// A thread object is finalised still placed.
inline constexpr const char kFinalisedPlaced[] = "Thread,39";
// A placement address is not 32-byte aligned.
inline constexpr const char kPlacementMisaligned[] = "Thread,45";
// Move-assigning onto a handle that still holds a thread.
inline constexpr const char kMoveOntoLiveHandle[] = "Thread,116";
// Joining a null handle.
inline constexpr const char kJoinNullHandle[] = "Thread,134";
// A thread joins itself.
inline constexpr const char kJoinSelf[] = "Thread,135";
// Detaching a null handle.
inline constexpr const char kDetachNullHandle[] = "Thread,154";
// Auto-placement found no eligible worker.
inline constexpr const char kNoWorkerToPlace[] = "Kernel,1345";
// A thread is unbound from a worker it does not run on.
inline constexpr const char kUnbindOtherWorker[] = "Kernel,1365";
// A move to another queue outside a kernel thread.
inline constexpr const char kMoveOutsideThread[] = "Kernel,2080";
// A move to another queue found no context to switch to.
inline constexpr const char kMoveNoNextContext[] = "Kernel,2086";

// --- Contexts, queues and workers ---
// The context lock count would exceed 63.
inline constexpr const char kContextLockOverflow[] = "Context,15";
// The context lock count would drop below 0.
inline constexpr const char kContextLockUnderflow[] = "Context,20";
// A null context is posted.
inline constexpr const char kPostNullContext[] = "Kernel,1041";
// A run queue is run with an exception in flight or caught.
inline constexpr const char kQueueRunInException[] = "Queue,10";
// A worker's start record already names an OS thread.
inline constexpr const char kWorkerAlreadyStarted[] = "Worker,22";
// A worker's OS thread was not started.
inline constexpr const char kWorkerNotStarted[] = "Worker,27";
// A worker is not scheduling at the top of a pass.
inline constexpr const char kWorkerNotScheduling[] = "Kernel,577";
// The current worker count is negative.
inline constexpr const char kWorkerCountNegative[] = "Kernel,582";

// --- Scheduling events and stack-budget slots ---
// A scheduling event of a kind above 4.
inline constexpr const char kEventKindUnknown[] = "Kernel,1189";
// A no-yield thread switches out through a switch record.
inline constexpr const char kNoYieldSwitchesOut[] = "Kernel,1089";
// A no-yield thread begins to block.
inline constexpr const char kNoYieldBlocks[] = "Kernel,1160";
// KernelApi::setSlot with an index above 3.
inline constexpr const char kSetSlotIndex[] = "Kernel,1958";
// KernelApi::getSlot with an index above 3.
inline constexpr const char kGetSlotIndex[] = "Kernel,1965";

// --- Local slots ---
// A local slot registered twice, or with a null constructor or destructor.
inline constexpr const char kLocalSlotRegistration[] = "Kernel,123";
// An alignment that is not a power of two from 1 to 32.
inline constexpr const char kLocalSlotAlignment[] = "Kernel,124";
// A local slot that does not fit in the local block.
inline constexpr const char kLocalSlotNoRoom[] = "Kernel,140";
// More than 128 local slots.
inline constexpr const char kLocalSlotTooMany[] = "Kernel,147";
// A local-slot descriptor whose index does not match its table position.
inline constexpr const char kLocalSlotIndex[] = "Kernel,107";

// --- Deadline list ---
// The deadline table could not be mapped.
inline constexpr const char kDeadlineTableNotMapped[] = "Kernel,306";
// A deadline-list index is out of range.
inline constexpr const char kDeadlineIndex[] = "Kernel,358";
// All deadline entries are in use.
inline constexpr const char kDeadlineTableFull[] = "Kernel,436";
// The free-list head has the live bit when an entry is taken.
inline constexpr const char kDeadlineFreeHeadLiveOnPop[] = "Kernel,341";
// A taken free entry has the live bit.
inline constexpr const char kDeadlineTakenEntryLive[] = "Kernel,272";
// An entry given back still has the live bit.
inline constexpr const char kDeadlineFreedEntryLive[] = "Kernel,285";
// The free-list head has the live bit when an entry is given back.
inline constexpr const char kDeadlineFreeHeadLiveOnPush[] = "Kernel,321";
// An entry with the same key exists.
inline constexpr const char kDeadlineKeyExists[] = "Kernel,442";
// The new entry was deleted before it was linked.
inline constexpr const char kDeadlineDeletedBeforeLink[] = "Kernel,445";

// --- Platform layer ---
// An OS thread could not be created.
inline constexpr const char kOsThreadNotCreated[] = "PAL.Darwin,105";
// The thread key could not be set again in its destructor.
inline constexpr const char kThreadKeyNotRestored[] = "PAL.Darwin,136";
// The thread key could not be marked torn down.
inline constexpr const char kThreadKeyNotMarked[] = "PAL.Darwin,140";
// The thread-local context key could not be created.
inline constexpr const char kThreadKeyNotCreated[] = "PAL.Darwin,145";
// The thread-local context could not be stored.
inline constexpr const char kThreadContextNotStored[] = "PAL.Darwin,154";

}  // namespace DiagTag

// Reports `tag` (one of DiagTag) to the panic hook.
void diagnose(const char* tag);

}  // namespace STM
