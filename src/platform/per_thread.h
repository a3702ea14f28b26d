// Per-thread state that is destroyed when its thread ends, on every system.
//
// A `thread_local` with a destructor is not safe on every target: with
// MinGW-w64 the emulated TLS block of a thread can be freed before the C++
// destructors registered for it run, so they read freed memory at thread
// exit. Code outside this directory therefore keeps only trivially
// destructible `thread_local`s, and per-thread objects that own memory are
// made through NewPerThread and reached through a `thread_local` pointer:
//
//   thread_local std::string* const buf = platform::NewPerThread<std::string>();
#pragma once

namespace qarn::platform {

// AtThreadExit runs fn(arg) when the calling thread ends; functions
// registered by one thread run in the reverse order of registration.
void AtThreadExit(void (*fn)(void*), void* arg);

// NewPerThread makes a T for the calling thread, destroyed when it ends.
template <class T>
T* NewPerThread() {
  T* p = new T();
  AtThreadExit([](void* q) { delete static_cast<T*>(q); }, p);
  return p;
}

}  // namespace qarn::platform
