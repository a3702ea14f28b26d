/* A preloadable library that makes one file-system call of the process fail,
 * so a real qarn-worker can be driven through each failure of a keystore save.
 * It is inert unless QARN_FAULT_OP is set. Controls (environment):
 *
 *   QARN_FAULT_OP     open | write | fsync | dirsync | rename | mkdir | lock
 *   QARN_FAULT_PATH   only calls on paths containing this text count (open,
 *                     mkdir, rename: the source path; write, fsync, dirsync:
 *                     the path the descriptor was opened with); empty: all
 *   QARN_FAULT_ERRNO  the errno to fail with (default EIO)
 *   QARN_FAULT_NTH    fail the Nth counted call, 1-based (default 1)
 *   QARN_FAULT_REPORT a file that gets one line "OP PATH" when the fault fires,
 *                     so a test can tell that its fault was actually reached
 *
 * "dirsync" is fsync on a descriptor opened with O_DIRECTORY; "fsync" is
 * fsync or fdatasync on any other. "lock" is flock. Nothing is ever written
 * to the worker's standard streams. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum { kMaxFd = 4096, kPathMax = 4096 };

static char tracked[kMaxFd]; /* 1: a counted file, 2: a counted directory */
static char tracked_path[kMaxFd][256];
static int calls;

static const char* env(const char* name) {
  const char* v = getenv(name);
  return v != NULL ? v : "";
}

static int active(const char* op) { return strcmp(env("QARN_FAULT_OP"), op) == 0; }

static int path_matches(const char* path) {
  const char* want = env("QARN_FAULT_PATH");
  return path != NULL && (want[0] == '\0' || strstr(path, want) != NULL);
}

/* fire counts a matching call and tells whether this is the one to fail; when
 * it is, errno is set and the report line written. */
static int fire(const char* op, const char* path) {
  int nth = atoi(env("QARN_FAULT_NTH"));
  if (nth <= 0) nth = 1;
  if (++calls != nth) return 0;
  const char* report = env("QARN_FAULT_REPORT");
  if (report[0] != '\0') {
    static int (*real_open)(const char*, int, ...);
    static ssize_t (*real_write)(int, const void*, size_t);
    if (real_open == NULL) real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    if (real_write == NULL) real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    int fd = real_open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char line[kPathMax + 32];
      int n = snprintf(line, sizeof line, "%s %s\n", op, path != NULL ? path : "");
      if (n > 0) real_write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
      close(fd);
    }
  }
  int err = atoi(env("QARN_FAULT_ERRNO"));
  errno = err > 0 ? err : EIO;
  return 1;
}

static void track(int fd, const char* path, int flags) {
  if (fd < 0 || fd >= kMaxFd) return;
  tracked[fd] = path_matches(path) ? ((flags & O_DIRECTORY) ? 2 : 1) : 0;
  snprintf(tracked_path[fd], sizeof tracked_path[fd], "%s", path);
}

static int is_tracked(int fd, int kind) { return fd >= 0 && fd < kMaxFd && tracked[fd] == kind; }

static int open_common(const char* sym, int at, int dirfd, const char* path, int flags, mode_t mode) {
  if (active("open") && path_matches(path) && fire("open", path)) return -1;
  int fd;
  if (!at) {
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, sym);
    fd = real(path, flags, mode);
  } else {
    int (*real)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, sym);
    fd = real(dirfd, path, flags, mode);
  }
  track(fd, path, flags);
  return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common("open", 0, 0, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common("open64", 0, 0, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common("openat", 1, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  return open_common("openat64", 1, dirfd, path, flags, mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (active("write") && is_tracked(fd, 1) && fire("write", tracked_path[fd])) return -1;
  ssize_t (*real)(int, const void*, size_t) = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  return real(fd, buf, n);
}

static int sync_common(const char* sym, int fd) {
  if (active("fsync") && is_tracked(fd, 1) && fire("fsync", tracked_path[fd])) return -1;
  if (active("dirsync") && is_tracked(fd, 2) && fire("dirsync", tracked_path[fd])) return -1;
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, sym);
  return real(fd);
}

int fsync(int fd) { return sync_common("fsync", fd); }
int fdatasync(int fd) { return sync_common("fdatasync", fd); }

int close(int fd) {
  if (fd >= 0 && fd < kMaxFd) tracked[fd] = 0;
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
  return real(fd);
}

int rename(const char* from, const char* to) {
  if (active("rename") && path_matches(from) && fire("rename", from)) return -1;
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}

int mkdir(const char* path, mode_t mode) {
  if (active("mkdir") && path_matches(path) && fire("mkdir", path)) return -1;
  int (*real)(const char*, mode_t) = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "mkdir");
  return real(path, mode);
}

int flock(int fd, int op) {
  if (active("lock") && fire("lock", fd >= 0 && fd < kMaxFd ? tracked_path[fd] : "")) return -1;
  int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  return real(fd, op);
}
