#pragma once

#include <cstddef>
#include <cstdint>

// On x86-64 and AArch64 a switch is an ordinary call into a few instructions that save only what a
// call must preserve (callee-saved registers, floating-point control modes) on the fiber's own
// stack. Elsewhere glibc's user contexts do it, at the price of a system call per switch for the
// signal mask. Either way a switch is synchronous: nothing here resumes a fiber from a signal
// handler or saves what an interrupted instruction stream would need.
#if defined(__x86_64__) || defined(__aarch64__)
#define TQ_LINUX_FIBER_CALL_SWITCH 1
#else
#include <ucontext.h>
#endif

// Fibers on Linux user stacks, with the calling shape of a classic fiber interface: a fiber is
// an opaque void* that points to a tqcore::linux_fiber::Fiber record.
//
// Switching is cooperative and per thread: a fiber runs until it calls SwitchToFiber itself, and
// only the thread that runs a fiber may switch to it. The current fiber of a thread is a
// thread-local pointer (currentFiberRef), null until the thread converts itself or switches for the
// first time.
//
// Calling order on a thread: ConvertThreadToFiber once (or let the first SwitchToFiber do it),
// CreateFiber as often as needed, then SwitchToFiber back and forth; DeleteFiber only for a fiber
// that is neither running nor will be switched to again.
//
// Stacks are private anonymous memory (cut from mappings of several stacks, to make warming a pool
// up cheap) with one inaccessible (PROT_NONE) page right below the usable area, so an overflow
// faults at once instead of writing over a neighbour. Records of thread
// fibers are freed when their thread ends. Nothing here throws; failures are logged at level
// Critical in "tq.core.runtime.linux_fiber" and reported through a null result.

// Makes the calling thread's current execution a fiber and returns its record, or null on failure.
// The parameter is ignored. Called twice, it returns a second record, which becomes current; the
// first one stays valid until the thread ends.
void* ConvertThreadToFiber(void* parameter);

// Returns a new fiber that, when first switched to, calls startRoutine(parameter) on its own stack
// of stackSize bytes (65536 when 0; rounded up to whole pages); null on failure. Runs nothing and,
// on x86-64 and AArch64, writes nothing to the stack: its pages stay unallocated until first used.
void* CreateFiber(unsigned long stackSize, void (*startRoutine)(void*), void* parameter);

// Saves the calling fiber and continues `fiber`; returns when some fiber later switches back to
// the caller. Null, or the current fiber itself, returns at once.
void SwitchToFiber(void* fiber);

// Frees a fiber made by CreateFiber (its stack and record). Null and thread fibers are ignored.
void DeleteFiber(void* fiber);

namespace tqcore::linux_fiber {

inline constexpr unsigned long kDefaultStackSize = 65536;

// Size of the inaccessible page below every created stack.
std::size_t guardSize();

// The fiber record. A pool keeps hundreds of fibers per loop, each with a record, so it holds only
// what a switch needs: the mapping is derived from the stack, and the sanitizers' fields exist only
// in their builds.
struct Fiber {
#if defined(TQ_LINUX_FIBER_CALL_SWITCH)
    // While the fiber is switched out: its stack pointer, where its saved registers lie. Null in a
    // thread fiber that has not switched away yet, and in a created fiber until the first switch to
    // it writes the frame that enters fiber_entry; stale while the fiber runs.
    void* stackPointer;
#else
    ucontext_t context;
#endif
    void (*startRoutine)(void*); // null in a thread fiber
    void* parameter;
    unsigned char* stack;    // lowest usable byte; the guard page lies right below; null in a thread fiber
    std::uint64_t stackSize; // usable bytes
    Fiber* nextThreadFiber;  // the thread's list of thread fibers, freed when it ends
    bool threadFiber;        // made by ConvertThreadToFiber: stands for the thread's own stack
    // Left by switchAndReset: the stack holds abandoned frames whose sanitizer state (poisoned
    // shadow, a ThreadSanitizer call stack) must not carry over into the fiber's next start.
    bool wasReset;

#if defined(__SANITIZE_ADDRESS__)
    // Stack bounds and fake stack as told to AddressSanitizer around every switch.
    const void* sanitizerStackBottom;
    std::size_t sanitizerStackSize;
    void* sanitizerFakeStack;
#endif
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own record of the fiber (null without it): the thread's for a thread fiber.
    void* threadSanitizerFiber;
#endif

    // Guard page plus stack, as mapped; null in a thread fiber and once the stack is gone.
    void* mapping() const { return stack ? stack - guardSize() : nullptr; }
    std::size_t mappingSize() const { return stack ? stackSize + guardSize() : 0; }
};

// The routine every created fiber starts in; its one argument is the record's address. When the
// fiber's start routine returns, there is nowhere to continue: the error is logged and control goes
// back to the thread's most recent thread fiber.
void fiber_entry(unsigned long record);

// The calling thread's current fiber.
void*& currentFiberRef();

// True where idle fibers are reset to give their stack pages back (switchAndReset,
// releaseStackPages); false where resetting is not supported, where switchAndReset is a plain switch
// and releaseStackPages does nothing, and in ThreadSanitizer builds, which keep their stacks.
bool canResetFibers();

// Switches from the calling created fiber to `target` and drops every frame of the caller: the next
// switch to it starts over in its start routine on an empty stack, as if it had never run. Nothing
// on the caller's stack is unwound, so the caller must hold nothing that needs it (no objects with
// destructors, no locks). Does not return, except where resetting is not supported, where it is
// SwitchToFiber.
void switchAndReset(void* target);

// Gives the stack pages of a created fiber that holds no frame (never ran, or reset and not run
// since) back to the system; they come back zero-filled when the fiber next runs. The guard page
// stays. False, and nothing done, for a fiber holding frames, a thread fiber, or where resetting is
// not supported. Not for the fiber that is running.
bool releaseStackPages(void* fiber);

} // namespace tqcore::linux_fiber
