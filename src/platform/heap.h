// Heap policy for short-lived processes that handle one large request.
//
// On this kind of machine the first write to a fresh 4 KiB page costs about
// 10 µs, so a 32 MiB buffer pays some 80 ms before any work is done, more
// than parsing or sealing it. glibc serves every allocation above its mmap
// threshold (128 KiB to 32 MiB) from a fresh mapping and returns it on free,
// so each large buffer of a request pays that again. ReserveHugePageHeap
// makes the heap grow by brk only, keeps freed memory for reuse, grows the
// heap once to `bytes` and marks that range for transparent huge pages: large
// buffers then fault in 2 MiB at a time (past the first megabyte, which
// stays on 4 KiB pages for small requests). Only address space is reserved; the
// memory is committed page by page as it is touched. Allocations beyond the
// reservation still work, on ordinary pages.
//
// Best effort: with another allocator (the sanitizers') or when the
// reservation cannot be made it changes nothing. Call it once, early in
// main, before any large allocation.
#pragma once

#include <cstddef>

namespace qarn::platform {

inline constexpr size_t kDefaultHeapReservation = size_t{1} << 30;

void ReserveHugePageHeap(size_t bytes = kDefaultHeapReservation);

// DeferHugePageHeap holds ReserveHugePageHeap(bytes) back until
// StartHugePageHeap, for a process that answers most requests from a small
// heap: growing the heap by 1 GiB and advising it costs some 30-50 us here
// (the advice most of it), a twentieth of an answer that needs neither.
// StartHugePageHeap makes the held-back reservation, once; without a
// DeferHugePageHeap before it, it does nothing. Start it before the first
// large allocation and before PrefaultHeap. Both belong to the main thread.
void DeferHugePageHeap(size_t bytes = kDefaultHeapReservation);
void StartHugePageHeap();

// PrefaultHeap faults in the next `bytes` of the heap with one system call,
// for a caller about to make many small allocations (page by page, each first
// touch is a fault of its own). Call it only after ReserveHugePageHeap, and
// only for what will surely be used: the pages stay committed.
void PrefaultHeap(size_t bytes);

// PrefaultThreadHeap is PrefaultHeap for a thread other than the main one:
// the C library gives each new thread a heap of its own, which a thread
// that sets up many small objects would otherwise fault in page by page.
// Call it first on that thread; it takes and gives back one block of
// `bytes`, whose pages the next allocations reuse.
void PrefaultThreadHeap(size_t bytes);

}  // namespace qarn::platform
