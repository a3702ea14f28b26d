// The executable's directory, which the static C library asks the kernel
// for at every start (a readlink of /proc/self/exe, kept for "$ORIGIN" in
// the search paths of a dlopen from a static program). The kernel builds
// /proc/self of the new process and the path's text for it: some 20 us of
// the worker's 0.6 ms here. These programs load no shared object by a path
// relative to themselves (nothing is loaded at all: no OpenSSL engine or
// provider module, no configuration file), so the origin is left unknown,
// the answer the C library gives itself when the link cannot be read, and a
// "$ORIGIN" path element would be skipped.
//
// Linked into the static executables ahead of libc.a, whose dl-origin.o
// (this one function) is then not pulled in; were that object ever needed
// for another symbol, the link would fail on the duplicate, not run with
// two answers.
const char* _dl_get_origin(void) { return (const char*)-1; }
