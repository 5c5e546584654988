/* Compiles a Zarmo program for one AWG core through the exported compile
 * call and writes the ELF image:
 *   vq-compile <source.zarmo> <device type> <output.elf> [keyword JSON]
 * The compiler's messages go to the standard error stream. The image is
 * written beside the output and renamed over it once it is whole, so a
 * program killed while it writes leaves the earlier image as it was. */
/* realpath (the X/Open part of POSIX). */
#define _XOPEN_SOURCE 700

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vqAPI.h"

/* Bytes of the output's name in the name of its temporary, as the library
 * names the temporaries of the files it replaces. */
#define NAME_PREFIX 32

static char* readFile(const char* path) {
  FILE* file = fopen(path, "rb");
  char* text = NULL;
  long size = 0;
  if (file == NULL) return NULL;
  if (fseek(file, 0, SEEK_END) == 0 && (size = ftell(file)) >= 0 && fseek(file, 0, SEEK_SET) == 0) {
    text = (char*)malloc((size_t)size + 1);
    if (text != NULL) {
      if (fread(text, 1, (size_t)size, file) != (size_t)size) {
        free(text);
        text = NULL;
      } else {
        text[size] = '\0';
      }
    }
  }
  fclose(file);
  return text;
}

/* Splits path into its folder ("." when it names none) and its name. */
static int splitPath(const char* path, char* folder, size_t folderSize, const char** name) {
  const char* slash = strrchr(path, '/');
  size_t length = 0;
  if (slash == NULL) {
    *name = path;
    return snprintf(folder, folderSize, ".") < (int)folderSize ? 0 : -1;
  }
  *name = slash + 1;
  length = slash == path ? 1 : (size_t)(slash - path);
  if (length >= folderSize) return -1;
  memcpy(folder, path, length);
  folder[length] = '\0';
  return 0;
}

/* The first bytes of the name that its temporary carries: at most
 * NAME_PREFIX, cut at a character boundary. */
static size_t namePrefix(const char* name) {
  size_t length = strlen(name);
  if (length <= NAME_PREFIX) return length;
  length = NAME_PREFIX;
  while (length > 0 && ((unsigned char)name[length] & 0xC0) == 0x80) --length;
  return length;
}

/* Removes the temporaries of the output that runs of this program killed
 * while they wrote it left in the folder: those whose process is gone, and
 * one that names this process (an earlier run that had its number; this run
 * has made none yet). */
static void removeStaleTemporaries(const char* folder, const char* name) {
  char stem[NAME_PREFIX + 8];
  char path[PATH_MAX];
  size_t stemLength = 0;
  DIR* listing = opendir(folder);
  struct dirent* entry = NULL;
  if (listing == NULL) return;
  snprintf(stem, sizeof stem, ".%.*s.tmp-", (int)namePrefix(name), name);
  stemLength = strlen(stem);
  while ((entry = readdir(listing)) != NULL) {
    long pid = 0;
    unsigned count = 0;
    char rest = 0;
    if (strncmp(entry->d_name, stem, stemLength) != 0 ||
        sscanf(entry->d_name + stemLength, "%ld-%u%c", &pid, &count, &rest) != 2 || pid <= 0 ||
        (pid != (long)getpid() && (kill((pid_t)pid, 0) == 0 || errno != ESRCH))) {
      continue;
    }
    if (snprintf(path, sizeof path, "%s/%s", folder, entry->d_name) < (int)sizeof path) unlink(path);
  }
  closedir(listing);
}

/* Writes all n bytes, going on after short writes and interruptions. */
static int writeAll(int fd, const unsigned char* data, size_t n) {
  while (n > 0) {
    const ssize_t k = write(fd, data, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      if (k == 0) errno = EIO;
      return -1;
    }
    data += k;
    n -= (size_t)k;
  }
  return 0;
}

/* Writes the image into a new file beside the output (the file a symbolic
 * link names, when the output is one), flushes and closes it, checking each
 * step, and renames it over the output, which takes the earlier image's
 * mode. On failure the earlier image stays, no temporary is left, errno
 * tells why and the result is -1. */
static int writeImage(const char* output, const unsigned char* data, size_t size) {
  char resolved[PATH_MAX];
  char folder[PATH_MAX];
  char temporary[PATH_MAX];
  const char* target = output;
  const char* name = NULL;
  struct stat old;
  int replacing = 0;
  int fd = -1;
  int error = 0;
  if (lstat(output, &old) == 0 && S_ISLNK(old.st_mode)) {
    if (realpath(output, resolved) == NULL) return -1;
    target = resolved;
  }
  replacing = stat(target, &old) == 0;
  if (replacing && !S_ISREG(old.st_mode)) {
    errno = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  if (splitPath(target, folder, sizeof folder, &name) != 0 || name[0] == '\0') {
    errno = ENAMETOOLONG;
    return -1;
  }
  removeStaleTemporaries(folder, name);
  if (snprintf(temporary, sizeof temporary, "%s/.%.*s.tmp-%ld-0", folder, (int)namePrefix(name), name,
               (long)getpid()) >= (int)sizeof temporary) {
    errno = ENAMETOOLONG;
    return -1;
  }
  fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : 0644);
  if (fd < 0) return -1;
  if ((replacing && fchmod(fd, old.st_mode & 07777) != 0) || writeAll(fd, data, size) != 0 || fsync(fd) != 0) {
    error = errno;
    close(fd);
    unlink(temporary);
    errno = error;
    return -1;
  }
  if (close(fd) != 0 || rename(temporary, target) != 0) {
    error = errno;
    unlink(temporary);
    errno = error;
    return -1;
  }
  return 0;
}

int main(int argc, char** argv) {
  char* source = NULL;
  VQCompileResult* result = NULL;
  VQResult_enum code = 0;
  int status = 1;
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "usage: %s <source.zarmo> <device type> <output.elf> [keyword JSON]\n", argv[0]);
    return 2;
  }
  source = readFile(argv[1]);
  if (source == NULL) {
    fprintf(stderr, "vq-compile: cannot read %s\n", argv[1]);
    return 1;
  }
  result = vqAPIAllocateCompileResult();
  if (result == NULL) {
    free(source);
    return 1;
  }
  code = vqAPICompileZarmo(source, argv[2], "", 0, argc == 5 ? argv[4] : "{}", result);
  if (result->extraInfo != NULL) fprintf(stderr, "%s\n", result->extraInfo);
  if (code != 0) {
    fprintf(stderr, "vq-compile: compilation failed (0x%04x)\n", (unsigned)code);
  } else if (writeImage(argv[3], result->elfData, result->elfSize) != 0) {
    fprintf(stderr, "vq-compile: cannot write %s: %s\n", argv[3], strerror(errno));
  } else {
    printf("vq-compile: %s -> %s (%u bytes)\n", argv[1], argv[3], (unsigned)result->elfSize);
    status = 0;
  }
  vqAPIDeallocateCompileResult(result);
  free(source);
  return status;
}
