/* A stand-in synthesis library for the agent's end-to-end tests. It exports the 23 entries and
 * is steered by environment variables, so one build serves every test:
 *   KAVEL_FIXTURE_LOG    file to which each init_MBR call appends "init_MBR NAME\n" (and
 *                        each close_MBR "close_MBR\n")
 *   KAVEL_FIXTURE_MISSING  voice names, space-separated, that init_MBR fails to load (-40), as a
 *                        library without them does; a close_MBR after such a failure, which a
 *                        real library does not survive, is logged as "close_MBR after a failure"
 *   KAVEL_FIXTURE_BLOCK  write_MBR waits until this file exists (a test releases it)
 *   KAVEL_FIXTURE_STARTED  file created when write_MBR is first entered
 * Each phoneme line "SYMBOL DURATION" yields DURATION ms of a tone whose pitch depends on the
 * symbol's first byte, so a recording shows which message was played when. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))
#define RATE 16000
#define MAX_PENDING (RATE * 60)

static short pending[MAX_PENDING];
static int pendingCount;
static int pendingRead;
static double phase;

static void appendTone(const char* line) {
  char symbol[64];
  double ms = 0;
  if (sscanf(line, "%63s %lf", symbol, &ms) != 2 || ms <= 0) return;
  double hz = 200.0 + 100.0 * (unsigned char)symbol[0] / 16.0 * 2.0;
  if (symbol[0] == '_') hz = 0;
  int n = (int)(ms * RATE / 1000.0);
  for (int i = 0; i < n && pendingCount < MAX_PENDING; ++i) {
    pending[pendingCount++] = hz > 0 ? (short)(8000.0 * sin(phase)) : 0;
    phase += 2.0 * M_PI * hz / RATE;
  }
}

static int initFailed;
static char lastError[256];

static void logCall(const char* call, const char* name) {
  const char* log = getenv("KAVEL_FIXTURE_LOG");
  if (log == NULL) return;
  FILE* f = fopen(log, "a");
  if (f == NULL) return;
  fprintf(f, "%s%s%s\n", call, name[0] != '\0' ? " " : "", name);
  fclose(f);
}

static int missing(const char* name) {
  const char* list = getenv("KAVEL_FIXTURE_MISSING");
  size_t length = strlen(name);
  while (list != NULL && *list != '\0') {
    while (*list == ' ') ++list;
    size_t word = strcspn(list, " ");
    if (word == length && length > 0 && strncmp(list, name, length) == 0) return 1;
    list += word;
  }
  return 0;
}

EXPORT int init_MBR(char* name) {
  logCall("init_MBR", name);
  initFailed = missing(name);
  lastError[0] = '\0';
  if (initFailed) snprintf(lastError, sizeof lastError, "voice '%s' not found", name);
  return initFailed ? -40 : 0;
}
EXPORT int init_rename_MBR(char* name, char* renames, char* clones) {
  (void)renames;
  (void)clones;
  return init_MBR(name);
}
EXPORT int write_MBR(char* text) {
  const char* started = getenv("KAVEL_FIXTURE_STARTED");
  if (started != NULL) {
    FILE* f = fopen(started, "a");
    if (f != NULL) fclose(f);
  }
  const char* block = getenv("KAVEL_FIXTURE_BLOCK");
  if (block != NULL) {
    struct timespec tick = {0, 10 * 1000 * 1000};
    while (access(block, F_OK) != 0) nanosleep(&tick, NULL);
  }
  appendTone(text);
  return (int)strlen(text);
}
EXPORT int flush_MBR(void) { return 1; }
EXPORT int readtype_MBR(void* buffer, int count, int type) {
  (void)type;
  int n = pendingCount - pendingRead;
  if (n > count) n = count;
  memcpy(buffer, pending + pendingRead, (size_t)n * sizeof(short));
  pendingRead += n;
  if (pendingRead == pendingCount) pendingRead = pendingCount = 0;
  return n;
}
EXPORT int read_MBR(short* buffer, int count) { return readtype_MBR(buffer, count, 0); }
EXPORT void close_MBR(void) { logCall(initFailed ? "close_MBR after a failure" : "close_MBR", ""); }
EXPORT int reset_MBR(void) {
  pendingRead = pendingCount = 0;
  return 1;
}
EXPORT int lastError_MBR(void) { return 0; }
EXPORT int lastErrorStr_MBR(char* buffer, int size) {
  return size > 0 ? snprintf(buffer, (size_t)size, "%s", lastError) : 0;
}
EXPORT int getVersion_MBR(char* buffer, int size) {
  return snprintf(buffer, (size_t)size, "fixture");
}
#define FIXTURE_EXPORT EXPORT
#define FIXTURE_RATE RATE
#include "unused_entries.h"
