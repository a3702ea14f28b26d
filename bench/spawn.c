// spawn: times short commands without a shell, interleaved, and writes the
// runs in the shape of hyperfine's --export-json, for bench/report.py.
//
//   spawn RUNS WARMUP OUT.json NAME INPUT COMMAND [NAME INPUT COMMAND]...
//
// Each round runs every COMMAND once, in turn, after WARMUP untimed rounds.
// COMMAND is one program with its arguments separated by spaces, or several
// such separated by " ; ", run one after the other (a run's time is their
// sum). Standard input comes from INPUT ("-" for /dev/null), output goes to
// /dev/null. Programs start with posix_spawn, which does not copy the
// parent's page tables (glibc uses a vfork-like clone), so the timer costs
// both sides the same small amount and nothing is subtracted.
//
// Build: cc -O2 bench/spawn.c -o spawn
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxCommands = 8, kMaxPrograms = 8, kMaxArgs = 32 };

typedef struct {
  const char* name;
  const char* input;
  int programs;
  char* argv[kMaxPrograms][kMaxArgs + 1];
  double* times;  // seconds
  double user, system;
} Command;

static void Parse(Command* c, char* text) {
  c->programs = 0;
  char* save = NULL;
  int args = 0;
  for (char* tok = strtok_r(text, " ", &save); tok != NULL; tok = strtok_r(NULL, " ", &save)) {
    if (strcmp(tok, ";") == 0) {
      if (args > 0) c->argv[c->programs++][args] = NULL;
      args = 0;
      continue;
    }
    if (args == 0 && c->programs == kMaxPrograms) { fprintf(stderr, "too many programs\n"); exit(2); }
    if (args == kMaxArgs) { fprintf(stderr, "too many arguments\n"); exit(2); }
    c->argv[c->programs][args++] = tok;
  }
  if (args > 0) c->argv[c->programs++][args] = NULL;
  if (c->programs == 0) { fprintf(stderr, "empty command\n"); exit(2); }
}

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// RunOnce returns the wall time of one run and adds its CPU time to c.
static double RunOnce(Command* c) {
  double wall = 0;
  for (int i = 0; i < c->programs; ++i) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const char* in = strcmp(c->input, "-") == 0 ? "/dev/null" : c->input;
    posix_spawn_file_actions_addopen(&fa, 0, in, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const double start = Now();
    pid_t pid;
    if (posix_spawnp(&pid, c->argv[i][0], &fa, NULL, c->argv[i], environ) != 0) {
      fprintf(stderr, "cannot start %s\n", c->argv[i][0]);
      exit(1);
    }
    int status;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) < 0) { perror("wait4"); exit(1); }
    wall += Now() - start;
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "%s failed (status %d)\n", c->argv[i][0], status);
      exit(1);
    }
    c->user += (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6;
    c->system += (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec / 1e6;
  }
  return wall;
}

static int Compare(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc < 7 || (argc - 4) % 3 != 0) {
    fprintf(stderr, "usage: spawn RUNS WARMUP OUT.json NAME INPUT COMMAND [NAME INPUT COMMAND]...\n");
    return 2;
  }
  const int runs = atoi(argv[1]), warmup = atoi(argv[2]);
  const int n = (argc - 4) / 3;
  if (runs < 1 || n > kMaxCommands) return 2;
  Command cmds[kMaxCommands];
  memset(cmds, 0, sizeof cmds);
  for (int i = 0; i < n; ++i) {
    cmds[i].name = argv[4 + 3 * i];
    cmds[i].input = argv[5 + 3 * i];
    Parse(&cmds[i], argv[6 + 3 * i]);
    cmds[i].times = calloc((size_t)runs, sizeof(double));
  }
  for (int r = 0; r < warmup; ++r)
    for (int i = 0; i < n; ++i) RunOnce(&cmds[i]);
  for (int i = 0; i < n; ++i) cmds[i].user = cmds[i].system = 0;
  for (int r = 0; r < runs; ++r)
    for (int i = 0; i < n; ++i) cmds[i].times[r] = RunOnce(&cmds[i]);

  FILE* out = fopen(argv[3], "w");
  if (out == NULL) { perror(argv[3]); return 1; }
  fprintf(out, "{\"results\": [");
  for (int i = 0; i < n; ++i) {
    Command* c = &cmds[i];
    double* sorted = malloc((size_t)runs * sizeof(double));
    memcpy(sorted, c->times, (size_t)runs * sizeof(double));
    qsort(sorted, (size_t)runs, sizeof(double), Compare);
    double sum = 0;
    for (int r = 0; r < runs; ++r) sum += c->times[r];
    const double median = runs % 2 ? sorted[runs / 2] : (sorted[runs / 2 - 1] + sorted[runs / 2]) / 2;
    fprintf(out, "%s{\"command\": \"%s\", \"mean\": %.9f, \"median\": %.9f, \"min\": %.9f, \"max\": %.9f, ",
            i ? ", " : "", c->name, sum / runs, median, sorted[0], sorted[runs - 1]);
    fprintf(out, "\"user\": %.9f, \"system\": %.9f, \"times\": [", c->user / runs, c->system / runs);
    for (int r = 0; r < runs; ++r) fprintf(out, "%s%.9f", r ? ", " : "", c->times[r]);
    fprintf(out, "]}");
    fprintf(stderr, "%-12s median %8.3f ms  min %8.3f ms  cpu/run %8.3f ms\n", c->name, median * 1e3,
            sorted[0] * 1e3, (c->user + c->system) / runs * 1e3);
    free(sorted);
  }
  fprintf(out, "]}\n");
  fclose(out);
  return 0;
}
