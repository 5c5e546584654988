/* Preloaded into a program of the examples: its first write (write() or
 * fwrite()) into a file whose name holds the text that VQ_STOP_IN gives
 * takes half of the bytes and reaches the file, then the program writes a
 * line into the FIFO that VQ_STOP_FIFO names and waits there until it is
 * killed, as a program killed inside its write. Every other write goes to
 * the system's call. (Exported whatever the build's default visibility.) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORTED __attribute__((visibility("default")))

static ssize_t (*systemWrite)(int, const void*, size_t) = NULL;
static size_t (*systemFwrite)(const void*, size_t, size_t, FILE*) = NULL;

/* Whether the file open at fd is the one to stop in. */
static int stopsIn(int fd) {
  const char* part = getenv("VQ_STOP_IN");
  char link[64];
  char path[4096];
  const char* name = NULL;
  ssize_t length = 0;
  if (part == NULL || getenv("VQ_STOP_FIFO") == NULL || fd < 0) return 0;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return 0;
  path[length] = '\0';
  name = strrchr(path, '/');
  return name != NULL && strstr(name, part) != NULL;
}

/* Tells the script and waits to be killed. */
static void stopHere(void) {
  const int report = open(getenv("VQ_STOP_FIFO"), O_WRONLY | O_CLOEXEC);
  if (report < 0 || systemWrite(report, "stopped\n", 8) != 8) _exit(70);
  for (;;) pause();
}

EXPORTED ssize_t write(int fd, const void* data, size_t n) {
  if (systemWrite == NULL) *(void**)&systemWrite = dlsym(RTLD_NEXT, "write");
  if (n >= 2 && stopsIn(fd)) {
    if (systemWrite(fd, data, n / 2) < 0) _exit(71);
    stopHere();
  }
  return systemWrite(fd, data, n);
}

EXPORTED size_t fwrite(const void* data, size_t size, size_t count, FILE* file) {
  if (systemWrite == NULL) *(void**)&systemWrite = dlsym(RTLD_NEXT, "write");
  if (systemFwrite == NULL) *(void**)&systemFwrite = dlsym(RTLD_NEXT, "fwrite");
  if (size * count >= 2 && stopsIn(fileno(file))) {
    if (systemFwrite(data, 1, size * count / 2, file) != size * count / 2 || fflush(file) != 0) _exit(72);
    stopHere();
  }
  return systemFwrite(data, size, count, file);
}
