#include "core/loop/linux_fiber.h"

#include "core/base/tqdebug.h"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define TQ_FIBER_ASAN 1
#endif

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define TQ_FIBER_TSAN 1
#endif

#define TQ_FIBER_LOG TQ_LOG_AT(TqDebugLevel::Critical, "tq.core.runtime.linux_fiber")

#if defined(TQ_LINUX_FIBER_CALL_SWITCH)
// In linux_fiber_switch.S, which also describes the frames they use.
extern "C" {
void tq_fiber_switch(void** save, void* resume) noexcept;
void tq_fiber_start() noexcept;
}
#endif

namespace tqcore::linux_fiber {

namespace {

// Thread fibers of one thread, freed when the thread ends (thread-local destructor).
struct ThreadFiberList {
    Fiber* head = nullptr;

    ~ThreadFiberList() {
        void*& current = currentFiberRef();
        while (head) {
            Fiber* next = head->nextThreadFiber;
            if (current == head)
                current = nullptr;
            std::free(head);
            head = next;
        }
    }
};

ThreadFiberList& threadFibers() {
    thread_local ThreadFiberList list;
    return list;
}

// The fiber that made the last switch on this thread; the fiber it switched to reads it once it
// runs (to learn the thread fiber's stack bounds for the sanitizer).
thread_local Fiber* switchingFrom = nullptr;

#if !defined(TQ_LINUX_FIBER_CALL_SWITCH)
// getcontext may return twice, which puts the caller's locals at risk. The contexts captured here
// are never resumed at this point (a created fiber's is redirected by makecontext; a thread fiber's
// is overwritten by its first switch away), so a separate frame is enough.
[[gnu::noinline]] int captureContext(ucontext_t* context) {
    return getcontext(context);
}
#endif

// Out of line, so that the switch path needs no stack frame for building a message.
[[gnu::cold, gnu::noinline]] void logSwitchFailure(const char* message) {
    TQ_FIBER_LOG << message;
}

#if defined(TQ_LINUX_FIBER_CALL_SWITCH) && !defined(TQ_FIBER_ASAN) && !defined(TQ_FIBER_TSAN)
// With malloc's 8-byte header, a record takes 64 bytes of heap.
static_assert(sizeof(Fiber) <= 56);
#endif

Fiber* allocateRecord() {
    return static_cast<Fiber*>(std::calloc(1, sizeof(Fiber)));
}

std::size_t pageSize() {
    static const std::size_t size = [] {
        const long value = sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<std::size_t>(value) : std::size_t(4096);
    }();
    return size;
}

// A loop warms hundreds of fibers up at once, so stacks are cut from chunks of kStacksPerChunk: one
// mapping per chunk instead of one per stack (each stack still gets its own guard page). A stack is
// released on its own, which unmaps just its part of the chunk. The part of a chunk not handed out
// yet stays mapped for later fibers; untouched, it takes address space but no memory.
constexpr std::size_t kStacksPerChunk = 32;

struct StackChunk {
    std::mutex mutex;
    unsigned char* next = nullptr;
    std::size_t left = 0;        // stacks still to hand out
    std::size_t mappingSize = 0; // guard page plus stack, of every stack of the chunk
};

StackChunk& stackChunk() {
    static auto* chunk = new StackChunk(); // never destroyed: fibers may be made during exit
    return *chunk;
}

#if defined(TQ_FIBER_TSAN)
// Under ThreadSanitizer every unmapping of a stack also resets the sanitizer's shadow and meta
// memory of it with unmappings of its own, each a TLB shoot-down on every processor: loops that end
// (a thread per test round, an agent's threads when it goes) spent most of their time there. These
// test builds keep released stacks, up to a bound, for the next fibers instead. What ran on a kept
// stack happened before its next fiber starts (the old fiber switched away, the stack passed this
// lock, the new fiber is switched to), so the shadow it leaves reports nothing.
constexpr std::size_t kKeptStacks = 4096;

struct KeptStacks {
    std::mutex mutex;
    std::vector<std::pair<void*, std::size_t>> stacks; // mapping, mapping size
};

KeptStacks& keptStacks() {
    static auto* kept = new KeptStacks(); // never destroyed: fibers may be made during exit
    return *kept;
}

bool keepStack(void* mapping, std::size_t mappingSize) {
    KeptStacks& kept = keptStacks();
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.stacks.size() >= kKeptStacks)
        return false;
    kept.stacks.emplace_back(mapping, mappingSize);
    return true;
}

void* takeKeptStack(std::size_t mappingSize) {
    KeptStacks& kept = keptStacks();
    std::lock_guard<std::mutex> lock(kept.mutex);
    for (std::size_t i = kept.stacks.size(); i-- > 0;) {
        if (kept.stacks[i].second == mappingSize) {
            void* mapping = kept.stacks[i].first;
            kept.stacks[i] = kept.stacks.back();
            kept.stacks.pop_back();
            return mapping;
        }
    }
    return nullptr;
}
#endif

// Guard page plus stack, readable and writable; MAP_FAILED on failure.
void* mapStack(std::size_t mappingSize) {
#if defined(TQ_FIBER_TSAN)
    if (void* kept = takeKeptStack(mappingSize))
        return kept;
#endif
    StackChunk& chunk = stackChunk();
    std::lock_guard<std::mutex> lock(chunk.mutex);
    if (chunk.left == 0 || chunk.mappingSize != mappingSize) {
        void* mapping = mmap(nullptr, mappingSize * kStacksPerChunk, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED)
            return mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        // What is left of a chunk of another size stays unused.
        chunk.next = static_cast<unsigned char*>(mapping);
        chunk.left = kStacksPerChunk;
        chunk.mappingSize = mappingSize;
    }
    void* stack = chunk.next;
    chunk.next += mappingSize;
    --chunk.left;
    return stack;
}

// `mayKeep` false: the stack may still be in use (its fiber is the running one), so it goes at once.
void releaseStack(Fiber* fiber, [[maybe_unused]] bool mayKeep = true) {
    void* const mapping = fiber->mapping();
    const std::size_t mappingSize = fiber->mappingSize();
    if (!mapping)
        return;
#if defined(TQ_FIBER_ASAN)
    // Frames abandoned on this stack leave poisoned shadow behind; a later mapping at the same
    // address must not inherit it.
    ASAN_UNPOISON_MEMORY_REGION(fiber->stack, fiber->stackSize);
#endif
#if defined(TQ_FIBER_TSAN)
    if (!mayKeep || !keepStack(mapping, mappingSize))
#endif
        munmap(mapping, mappingSize);
    fiber->stack = nullptr;
}

// Sanitizer bookkeeping around a switch. `leaving` is null when the fiber that switches away
// will never run again.
inline void beforeSwitch([[maybe_unused]] Fiber* leaving, [[maybe_unused]] Fiber* target) {
#if defined(TQ_FIBER_ASAN)
    __sanitizer_start_switch_fiber(leaving ? &leaving->sanitizerFakeStack : nullptr, target->sanitizerStackBottom,
                                   target->sanitizerStackSize);
#endif
#if defined(TQ_FIBER_TSAN)
    // Right before the switch: ThreadSanitizer keeps a shadow stack and clock per fiber. The switch
    // orders everything before it ahead of everything the target does next (flags 0). Its record is
    // made at the first switch: a pool creates many fibers that may never run, and the record is
    // costly.
    if (!target->threadSanitizerFiber)
        target->threadSanitizerFiber = __tsan_create_fiber(0);
    __tsan_switch_to_fiber(target->threadSanitizerFiber, 0);
#endif
}

inline void afterSwitch([[maybe_unused]] Fiber* resumed) {
#if defined(TQ_FIBER_ASAN)
    const void* fromBottom = nullptr;
    std::size_t fromSize = 0;
    __sanitizer_finish_switch_fiber(resumed ? resumed->sanitizerFakeStack : nullptr, &fromBottom, &fromSize);
    // A thread fiber's stack is the thread's own; the sanitizer knows its bounds, so take them from
    // the first switch away from it.
    Fiber* from = switchingFrom;
    if (from && from->threadFiber && from->sanitizerStackSize == 0) {
        from->sanitizerStackBottom = fromBottom;
        from->sanitizerStackSize = fromSize;
    }
#endif
}

#if defined(TQ_LINUX_FIBER_CALL_SWITCH)

// Before a reset fiber starts over: the frames it abandoned left poisoned shadow behind (it would
// trip the first frame's own writes) and calls without returns in ThreadSanitizer's record of the
// fiber (which would grow with every reset). The shadow is cleared and the record replaced by a
// new one at this switch. Not the running fiber, so its record may go.
void forgetAbandonedFrames([[maybe_unused]] Fiber* fiber) {
    fiber->wasReset = false;
#if defined(TQ_FIBER_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(fiber->stack, fiber->stackSize);
#endif
#if defined(TQ_FIBER_TSAN)
    if (fiber->threadSanitizerFiber) {
        __tsan_destroy_fiber(fiber->threadSanitizerFiber);
        fiber->threadSanitizerFiber = nullptr;
    }
#endif
}

// The first frame of a created fiber, as tq_fiber_switch pops it: its return goes to
// tq_fiber_start, which calls fiber_entry(record) on an aligned stack. The control modes are those
// of the thread that switches to the fiber for the first time (the only thread that may run it).
// Returns the stack pointer.
void* buildFirstFrame(Fiber* fiber) {
    auto* top = reinterpret_cast<std::uint64_t*>(fiber->stack + fiber->stackSize); // page aligned
    const auto entry = reinterpret_cast<std::uint64_t>(&fiber_entry);
    const auto record = reinterpret_cast<std::uint64_t>(fiber);
    const auto start = reinterpret_cast<std::uint64_t>(&tq_fiber_start);
#if defined(__x86_64__)
    // Control modes (two words with padding), r15, r14, r13, r12, rbx, rbp, return address, then
    // two words of padding so that tq_fiber_start makes its call with the stack 16-byte aligned.
    std::uint32_t mxcsr = 0;
    std::uint16_t x87ControlWord = 0;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    asm volatile("fnstcw %0" : "=m"(x87ControlWord));
    std::uint64_t* frame = top - 11;
    const std::uint64_t words[11] = {
        mxcsr | std::uint64_t(x87ControlWord) << 32, 0, 0, 0, 0, record, entry, 0, start, 0, 0};
#else
    // x19 .. x28, x29, x30, d8 .. d15, FPCR, padding.
    std::uint64_t fpcr = 0;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    std::uint64_t* frame = top - 22;
    const std::uint64_t words[22] = {entry, record, 0, 0, 0, 0, 0, 0, 0, 0, 0, start, 0, 0, 0, 0, 0, 0, 0, 0, fpcr, 0};
#endif
    for (std::size_t i = 0; i < sizeof words / sizeof words[0]; ++i)
        frame[i] = words[i];
    return frame;
}

// The switch itself; the thread-local current fiber is already `target`. False when no switch
// happened.
bool switchContext(Fiber* current, Fiber* target, bool currentFinished) {
    void* resume = target->stackPointer;
    if (!resume) {
        if (target->threadFiber)
            return false; // a thread fiber that never switched away has nothing to resume
        // A created fiber's first frame is written by its first switch, not by CreateFiber: a pool
        // keeps hundreds of fibers warm, and none of their stack pages should be made resident
        // before the fiber runs.
        if (target->wasReset)
            forgetAbandonedFrames(target);
        resume = target->stackPointer = buildFirstFrame(target);
    }
    switchingFrom = current;
    // Nothing of the target is read after this: ThreadSanitizer already counts it as running.
    beforeSwitch(currentFinished ? nullptr : current, target);
    tq_fiber_switch(&current->stackPointer, resume);
    afterSwitch(current);
    return true;
}

#else

// The switch itself; the thread-local current fiber is already `target`. False when no switch
// happened.
bool switchContext(Fiber* current, Fiber* target, bool currentFinished) {
    switchingFrom = current;
    beforeSwitch(currentFinished ? nullptr : current, target);
    const int rc = swapcontext(&current->context, &target->context);
    if (rc == -1) {
        switchingFrom = nullptr; // no switch happened: nothing to learn about another stack
#if defined(TQ_FIBER_TSAN)
        if (current->threadSanitizerFiber)
            __tsan_switch_to_fiber(current->threadSanitizerFiber, 0);
#endif
    }
    afterSwitch(current);
#if defined(TQ_FIBER_ASAN)
    if (rc == -1) {
        // No switch happened, but the sanitizer now believes it runs on the target's stack.
        void* fake = nullptr;
        __sanitizer_start_switch_fiber(&fake, current->sanitizerStackBottom, current->sanitizerStackSize);
        __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
    }
#endif
    return rc != -1;
}

#endif

} // namespace

void*& currentFiberRef() {
    thread_local void* current = nullptr;
    return current;
}

std::size_t guardSize() {
    return pageSize();
}

bool canResetFibers() {
#if defined(TQ_FIBER_TSAN)
    // ThreadSanitizer keeps a record per fiber that a reset has to replace; making and destroying
    // those records made loops that often go idle (a thread per test round) run ten times slower.
    // Giving pages back saves memory only, so sanitizer test builds keep their stacks.
    return false;
#elif defined(TQ_LINUX_FIBER_CALL_SWITCH)
    return true;
#else
    return false;
#endif
}

void switchAndReset(void* targetHandle) {
#if defined(TQ_LINUX_FIBER_CALL_SWITCH)
    auto* target = static_cast<Fiber*>(targetHandle);
    void*& currentRef = currentFiberRef();
    auto* current = static_cast<Fiber*>(currentRef);
    if (!target || !current || current == target || current->threadFiber || !target->stackPointer) {
        SwitchToFiber(targetHandle);
        return;
    }
    // Marked fresh before the switch: from the switch on ThreadSanitizer counts the target as
    // running, so nothing of this record is written after it. The old frame is saved to a word no
    // one reads.
    current->stackPointer = nullptr;
    current->wasReset = true;
    currentRef = target;
    switchingFrom = current;
    // Passing no fiber to save tells AddressSanitizer this one ends: its fake stack goes.
    beforeSwitch(nullptr, target);
    void* abandoned = nullptr;
    tq_fiber_switch(&abandoned, target->stackPointer);
    // Never continued: the saved frame was dropped.
    std::abort();
#else
    SwitchToFiber(targetHandle);
#endif
}

bool releaseStackPages(void* fiberHandle) {
#if defined(TQ_LINUX_FIBER_CALL_SWITCH)
    auto* fiber = static_cast<Fiber*>(fiberHandle);
    if (!fiber || fiber->threadFiber || fiber->stackPointer || !fiber->stack || fiber == currentFiberRef())
        return false;
    return madvise(fiber->stack, fiber->stackSize, MADV_DONTNEED) == 0;
#else
    (void)fiberHandle;
    return false;
#endif
}

void fiber_entry(unsigned long record) {
    afterSwitch(nullptr);
    Fiber* fiber = reinterpret_cast<Fiber*>(record);
    if (fiber && fiber->startRoutine)
        fiber->startRoutine(fiber->parameter);

    // Nothing follows this frame on the fiber's stack: there is nowhere to return to. Hand control
    // to the thread's fiber instead, every time someone switches back to this finished fiber.
    for (;;) {
        Fiber* threadFiber = threadFibers().head;
        TQ_FIBER_LOG << "[linux_fiber] Fiber start routine returned; switching back to the thread fiber";
        if (!fiber || !threadFiber)
            std::abort();
        currentFiberRef() = threadFiber;
        if (!switchContext(fiber, threadFiber, true))
            std::abort();
    }
}

} // namespace tqcore::linux_fiber

using tqcore::linux_fiber::Fiber;

void* ConvertThreadToFiber(void* /*parameter*/) {
    Fiber* fiber = tqcore::linux_fiber::allocateRecord();
    if (!fiber) {
        TQ_FIBER_LOG << "[linux_fiber] Failed to allocate main fiber";
        return nullptr;
    }
    fiber->threadFiber = true;
#if defined(TQ_FIBER_TSAN)
    fiber->threadSanitizerFiber = __tsan_get_current_fiber();
#endif
#if !defined(TQ_LINUX_FIBER_CALL_SWITCH)
    if (tqcore::linux_fiber::captureContext(&fiber->context) == -1) {
        TQ_FIBER_LOG << "[linux_fiber] getcontext failed while converting thread to fiber";
        std::free(fiber);
        return nullptr;
    }
#endif
    auto& list = tqcore::linux_fiber::threadFibers();
    fiber->nextThreadFiber = list.head;
    list.head = fiber;
    tqcore::linux_fiber::currentFiberRef() = fiber;
    return fiber;
}

void* CreateFiber(unsigned long stackSize, void (*startRoutine)(void*), void* parameter) {
    using namespace tqcore::linux_fiber;
    Fiber* fiber = allocateRecord();
    if (!fiber) {
        TQ_FIBER_LOG << "[linux_fiber] Failed to allocate fiber structure";
        return nullptr;
    }
    const std::size_t page = pageSize();
    const std::size_t requested = stackSize ? stackSize : kDefaultStackSize;
    const std::size_t usable = (requested + page - 1) / page * page;
    const std::size_t mappingSize = usable + page;
    void* mapping = mapStack(mappingSize);
    if (mapping == MAP_FAILED) {
        TQ_FIBER_LOG << "[linux_fiber] Failed to allocate fiber stack";
        std::free(fiber);
        return nullptr;
    }
    if (mprotect(mapping, page, PROT_NONE) != 0) {
        TQ_FIBER_LOG << "[linux_fiber] Failed to allocate fiber stack";
        munmap(mapping, mappingSize);
        std::free(fiber);
        return nullptr;
    }
    fiber->stack = static_cast<unsigned char*>(mapping) + page;
    fiber->stackSize = usable;
    fiber->startRoutine = startRoutine;
    fiber->parameter = parameter;
#if defined(TQ_FIBER_ASAN)
    fiber->sanitizerStackBottom = fiber->stack;
    fiber->sanitizerStackSize = usable;
#endif

#if !defined(TQ_LINUX_FIBER_CALL_SWITCH)
    if (tqcore::linux_fiber::captureContext(&fiber->context) == -1) {
        TQ_FIBER_LOG << "[linux_fiber] getcontext failed while creating fiber";
        releaseStack(fiber);
        std::free(fiber);
        return nullptr;
    }
    fiber->context.uc_link = nullptr;
    fiber->context.uc_stack.ss_sp = fiber->stack;
    fiber->context.uc_stack.ss_size = usable;
    fiber->context.uc_stack.ss_flags = 0;
    // glibc passes the integer arguments of makecontext as full 64-bit words on this platform.
    makecontext(&fiber->context, reinterpret_cast<void (*)()>(&fiber_entry), 1, reinterpret_cast<unsigned long>(fiber));
#endif
    return fiber;
}

void SwitchToFiber(void* fiber) {
    using namespace tqcore::linux_fiber;
    if (!fiber)
        return;
    void*& currentRef = currentFiberRef();
    if (!currentRef && !ConvertThreadToFiber(nullptr)) {
        logSwitchFailure("[linux_fiber] Unable to switch fibers: no current fiber");
        return;
    }
    Fiber* current = static_cast<Fiber*>(currentRef);
    Fiber* target = static_cast<Fiber*>(fiber);
    if (current == target)
        return;
    currentRef = target;
    if (!switchContext(current, target, false)) {
#if defined(TQ_LINUX_FIBER_CALL_SWITCH)
        logSwitchFailure("[linux_fiber] Unable to switch fibers: the target never switched away");
#else
        logSwitchFailure("[linux_fiber] swapcontext failed while switching fibers");
#endif
        currentFiberRef() = current;
    }
}

void DeleteFiber(void* fiber) {
    using namespace tqcore::linux_fiber;
    Fiber* record = static_cast<Fiber*>(fiber);
    if (!record || record->threadFiber)
        return;
    void*& currentRef = currentFiberRef();
    const bool running = currentRef == record;
    if (running)
        currentRef = nullptr;
#if defined(TQ_FIBER_TSAN)
    if (record->threadSanitizerFiber)
        __tsan_destroy_fiber(record->threadSanitizerFiber);
#endif
    releaseStack(record, !running);
    std::free(record);
}
