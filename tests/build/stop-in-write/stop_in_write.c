/* Preloaded into a program of the examples: its first write (write() or
 * fwrite()) into a file whose name holds the text that VQ_STOP_IN gives
 * (also an unnamed file that linkat gave such a name) takes half of the
 * bytes and reaches the file, then the program writes a line into the FIFO
 * that VQ_STOP_FIFO names and waits there until it is killed, as a program
 * killed inside its write; or, when VQ_RESUME_FIFO names a FIFO, until a
 * line arrives there, and then goes on (the write was a short one). Every
 * other write goes to the system's call. (Exported whatever the build's
 * default visibility.) */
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
static int (*systemLinkat)(int, const char*, int, const char*, int) = NULL;
static int linkedFd = -1; /* an unnamed file given a name to stop in */
static int stopped = 0;

/* Whether the name (its last element) holds the text to stop in. */
static int namedToStop(const char* path) {
  const char* part = getenv("VQ_STOP_IN");
  const char* name = strrchr(path, '/');
  return part != NULL && strstr(name != NULL ? name + 1 : path, part) != NULL;
}

/* Whether the file open at fd is the one to stop in. */
static int stopsIn(int fd) {
  const char* part = getenv("VQ_STOP_IN");
  char link[64];
  char path[4096];
  const char* name = NULL;
  ssize_t length = 0;
  if (part == NULL || getenv("VQ_STOP_FIFO") == NULL || fd < 0 || stopped) return 0;
  if (fd == linkedFd) return 1;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return 0;
  path[length] = '\0';
  name = strrchr(path, '/');
  return name != NULL && strstr(name, part) != NULL;
}

/* Tells the script and waits to be killed, or to go on. */
static void stopHere(void) {
  const int report = open(getenv("VQ_STOP_FIFO"), O_WRONLY | O_CLOEXEC);
  const char* resume = getenv("VQ_RESUME_FIFO");
  char line[8];
  int go = -1;
  stopped = 1;
  if (report < 0 || systemWrite(report, "stopped\n", 8) != 8) _exit(70);
  close(report);
  if (resume != NULL) go = open(resume, O_RDONLY | O_CLOEXEC);
  if (go >= 0 && read(go, line, sizeof line) > 0) {
    close(go);
    return;
  }
  for (;;) pause();
}

/* An unnamed file (by its /proc descriptor link, or AT_EMPTY_PATH) that
 * gets a name to stop in is remembered by its descriptor. */
EXPORTED int linkat(int oldFolder, const char* oldPath, int newFolder, const char* newPath, int flags) {
  int result = 0;
  if (systemLinkat == NULL) *(void**)&systemLinkat = dlsym(RTLD_NEXT, "linkat");
  result = systemLinkat(oldFolder, oldPath, newFolder, newPath, flags);
  if (result == 0 && namedToStop(newPath)) {
    const char* fd = strrchr(oldPath, '/');
    if ((flags & AT_EMPTY_PATH) != 0 && oldPath[0] == '\0') {
      linkedFd = oldFolder;
    } else if (strncmp(oldPath, "/proc/", 6) == 0 && fd != NULL) {
      linkedFd = atoi(fd + 1);
    }
  }
  return result;
}

EXPORTED ssize_t write(int fd, const void* data, size_t n) {
  if (systemWrite == NULL) *(void**)&systemWrite = dlsym(RTLD_NEXT, "write");
  if (n >= 2 && stopsIn(fd)) {
    const ssize_t half = systemWrite(fd, data, n / 2);
    if (half < 0) _exit(71);
    stopHere();
    return half;
  }
  return systemWrite(fd, data, n);
}

EXPORTED size_t fwrite(const void* data, size_t size, size_t count, FILE* file) {
  if (systemWrite == NULL) *(void**)&systemWrite = dlsym(RTLD_NEXT, "write");
  if (systemFwrite == NULL) *(void**)&systemFwrite = dlsym(RTLD_NEXT, "fwrite");
  if (size * count >= 2 && stopsIn(fileno(file))) {
    if (systemFwrite(data, 1, size * count / 2, file) != size * count / 2 || fflush(file) != 0) _exit(72);
    stopHere();
    return systemFwrite((const char*)data + size * count / 2, 1, size * count - size * count / 2, file) ==
                   size * count - size * count / 2
               ? count
               : 0;
  }
  return systemFwrite(data, size, count, file);
}
