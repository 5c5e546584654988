/* Compiles a Zarmo program for one AWG core through the exported compile
 * call and writes the ELF image:
 *   vq-compile <source.zarmo> <device type> <output.elf> [keyword JSON]
 * The compiler's messages go to the standard error stream. The image is
 * written beside the output and renamed over it once it is whole, so a
 * program killed while it writes leaves the earlier image as it was. The
 * temporary follows the library's rule for the files it replaces (see the
 * README): named as the library names its temporaries, marked with the
 * sticky bit while it is written, and locked by its writer (an
 * open-file-description lock) from before its name appears until the
 * rename; a run removes a temporary of its output only when it can take
 * that lock itself. */
/* realpath, O_TMPFILE, linkat by /proc, open-file-description locks. */
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include "vqAPI.h"

/* Bytes of the output's name in the name of its temporary, as the library
 * names the temporaries of the files it replaces. */
#define NAME_PREFIX 32
/* Names tried for the temporary before giving up. */
#define NAME_ATTEMPTS 100
/* An empty temporary without lock younger than this (seconds) may be one
 * whose writer made it but has not locked it yet. */
#define YOUNG_SECONDS 60
/* The kernel's hard limit on pid_max. */
#define PID_HARD_LIMIT 4194304L
/* The uid a user namespace shows for the users it does not map, where
 * /proc/sys/kernel/overflowuid cannot be read. */
#define DEFAULT_OVERFLOW_UID 65534UL
/* writeImage's answer when the temporary was removed or replaced by another
 * process before the rename. */
#define TEMPORARY_REPLACED (-2)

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

/* The system's bound on pids (every pid is below it). */
static long pidLimit(void) {
  FILE* file = fopen("/proc/sys/kernel/pid_max", "r");
  long limit = 0;
  if (file != NULL) {
    if (fscanf(file, "%ld", &limit) != 1) limit = 0;
    fclose(file);
  }
  return limit > 0 && limit <= PID_HARD_LIMIT ? limit : PID_HARD_LIMIT;
}

/* The end of a decimal number at text (digits only, no leading zero) of at
 * most `largest`, or NULL when there is none. */
static const char* decimalEnd(const char* text, unsigned long largest) {
  unsigned long value = 0;
  const char* p = text;
  if (*p < '0' || *p > '9' || (*p == '0' && p[1] >= '0' && p[1] <= '9')) return NULL;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value > (largest - (unsigned long)(*p - '0')) / 10) return NULL;
    value = value * 10 + (unsigned long)(*p - '0');
  }
  return p;
}

/* Whether text (what follows ".tmp-" in a name) is "<pid>-<count>" as the
 * library writes them: a pid of 1 to below the limit, a count that fits an
 * unsigned, both decimal without sign or leading zero. */
static int isTemporarySuffix(const char* text, long limit) {
  const char* end = decimalEnd(text, (unsigned long)limit - 1);
  if (end == NULL || (end - text == 1 && *text == '0') || *end != '-') return 0;
  end = decimalEnd(end + 1, UINT_MAX);
  return end != NULL && *end == '\0';
}

/* Takes an open-file-description lock of the given type on the whole file:
 * 0, or -1 with errno. */
static int lockFile(int fd, short type) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock);
}

/* Removes the temporary `name` in the folder open at dir when nobody writes
 * it any more: a regular file with one link, of this user, marked as a
 * temporary, not empty and young, whose lock this run takes itself and whose
 * name still names the file then. Anything else, and any error, keeps it. */
static void removeIfEnded(int dir, const char* name) {
  struct stat opened;
  struct stat named;
  const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1 && opened.st_uid == geteuid() &&
      (opened.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR) && (opened.st_mode & S_ISVTX) != 0 &&
      lockFile(fd, F_RDLCK) == 0 && fstat(fd, &opened) == 0 &&
      (opened.st_size != 0 || time(NULL) - opened.st_mtime >= YOUNG_SECONDS) &&
      fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
      named.st_ino == opened.st_ino) {
    unlinkat(dir, name, 0);
  }
  close(fd);
}

/* Whether the folder open at dir is on a file system that other machines may
 * share (or cannot tell), where a writer's lock may be another machine's and
 * not seen here: the library's list. */
static int onNetworkFileSystem(int dir) {
  struct statfs fs;
  if (fstatfs(dir, &fs) != 0) return 1;
  switch ((unsigned long)fs.f_type) {
    case 0x6969:     /* NFS */
    case 0x517B:     /* SMB */
    case 0xFF534D42: /* CIFS */
    case 0xFE534D42: /* SMB2 */
    case 0x65735546: /* FUSE */
    case 0x00C36400: /* Ceph */
    case 0x5346414F: /* AFS */
    case 0x01021997: /* 9P */
    case 0x73757245: /* Coda */
    case 0x47504653: /* GPFS */
    case 0x0BD00BD0: /* Lustre */ return 1;
    default: return 0;
  }
}

/* The uid a user namespace shows for every user it does not map: nobody's. */
static uid_t overflowUid(void) {
  FILE* file = fopen("/proc/sys/kernel/overflowuid", "r");
  unsigned long uid = DEFAULT_OVERFLOW_UID;
  if (file != NULL) {
    if (fscanf(file, "%lu", &uid) != 1) uid = DEFAULT_OVERFLOW_UID;
    fclose(file);
  }
  return (uid_t)uid;
}

/* Removes the temporaries of the output that runs killed while they wrote
 * it left in the folder (none on a network file system). */
static void removeStaleTemporaries(const char* folder, const char* name) {
  char stem[NAME_PREFIX + 8];
  size_t stemLength = 0;
  const long limit = pidLimit();
  DIR* listing = NULL;
  struct dirent* entry = NULL;
  /* Running as a user the namespace does not map, no file can be told to be
   * this user's: every unmapped owner reads as the same uid. */
  if (geteuid() == overflowUid()) return;
  listing = opendir(folder);
  if (listing == NULL) return;
  if (onNetworkFileSystem(dirfd(listing))) {
    closedir(listing);
    return;
  }
  snprintf(stem, sizeof stem, ".%.*s.tmp-", (int)namePrefix(name), name);
  stemLength = strlen(stem);
  while ((entry = readdir(listing)) != NULL) {
    if (strncmp(entry->d_name, stem, stemLength) != 0 || !isTemporarySuffix(entry->d_name + stemLength, limit) ||
        (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)) {
      continue;
    }
    removeIfEnded(dirfd(listing), entry->d_name);
  }
  closedir(listing);
}

/* Makes the temporary `name` in the folder open at dir, locked from before
 * its name appears: an unnamed file linked under the name, or, where the
 * file system makes none, the named file locked at once. The descriptor, or
 * -1 with errno (EEXIST: the name is taken). */
static int makeTemporary(int dir, const char* name, mode_t mode) {
  char self[48];
  int fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  int error = 0;
  if (fd >= 0) {
    if (lockFile(fd, F_WRLCK) != 0 && errno != EINVAL && errno != ENOLCK && errno != EOPNOTSUPP) {
      error = errno;
      close(fd);
      errno = error;
      return -1;
    }
    snprintf(self, sizeof self, "/proc/thread-self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW) == 0) return fd;
    error = errno;
    if (error == ENOENT) {
      snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
      if (linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW) == 0) return fd;
      error = errno;
    }
    if (error == ENOENT && linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return fd;
    close(fd);
    if (error != ENOENT && error != EPERM && error != EACCES && error != EOPNOTSUPP) {
      errno = error;
      return -1;
    }
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return -1;
  }
  fd = openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0 && lockFile(fd, F_WRLCK) != 0 && errno == EAGAIN) {
    /* A run looks at it this moment and keeps it: another name. */
    close(fd);
    errno = EEXIST;
    return -1;
  }
  return fd;
}

/* Whether `name` in the folder open at dir names the file open at fd. */
static int namesFile(int dir, const char* name, int fd) {
  struct stat open;
  struct stat named;
  return fstat(fd, &open) == 0 && fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

/* Gives the new file the old one's owner and group where the process may,
 * then its mode, without a set-user-id (set-group-id) bit whose owner
 * (group) it could not give. 0, or -1 with errno. */
static int takeOwnerAndMode(int fd, const struct stat* old) {
  mode_t mode = old->st_mode & 07777;
  if (fchown(fd, old->st_uid, old->st_gid) != 0) {
    if (errno != EPERM && errno != EINVAL) return -1;
    mode &= ~(mode_t)S_ISUID;
    if (fchown(fd, (uid_t)-1, old->st_gid) != 0) {
      if (errno != EPERM && errno != EINVAL) return -1;
      mode &= ~(mode_t)S_ISGID;
    }
  }
  return fchmod(fd, mode);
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
 * owner, group and mode. On failure the earlier image stays, no temporary
 * of this run is left and the result is -1 with errno, or
 * TEMPORARY_REPLACED when another process removed the temporary or put
 * another file under its name before the rename. */
static int writeImage(const char* output, const unsigned char* data, size_t size) {
  char resolved[PATH_MAX];
  char folder[PATH_MAX];
  char temporary[NAME_PREFIX + 64];
  const char* target = output;
  const char* name = NULL;
  struct stat old;
  struct stat now;
  int replacing = 0;
  int dir = -1;
  int fd = -1;
  int held = -1;
  int error = 0;
  int result = -1;
  unsigned count = 0;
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
  dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  for (count = 0; count < NAME_ATTEMPTS && fd < 0; ++count) {
    snprintf(temporary, sizeof temporary, ".%.*s.tmp-%ld-%u", (int)namePrefix(name), name, (long)getpid(), count);
    fd = makeTemporary(dir, temporary, (mode_t)((replacing ? 0600 : 0644) | S_ISVTX));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = errno;
    close(dir);
    errno = error;
    return -1;
  }
  /* A second descriptor of the opening holds the lock while the first is
   * closed (its close checked) until the rename. */
  held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (held < 0) {
    error = errno;
    if (namesFile(dir, temporary, fd)) unlinkat(dir, temporary, 0);
    close(fd);
    close(dir);
    errno = error;
    return -1;
  }
  if (writeAll(fd, data, size) != 0 || (replacing && takeOwnerAndMode(fd, &old) != 0) ||
      (!replacing && (fstat(fd, &now) != 0 ||
                      ((now.st_mode & S_ISVTX) != 0 && fchmod(fd, now.st_mode & 07777 & ~(mode_t)S_ISVTX) != 0))) ||
      fsync(fd) != 0) {
    error = errno;
    close(fd);
  } else if (close(fd) != 0) {
    error = errno;
  } else if (!namesFile(dir, temporary, held)) {
    /* Not this run's file any more: it stays as it is, and so does the
     * output. */
    close(held);
    close(dir);
    return TEMPORARY_REPLACED;
  } else if (renameat(dir, temporary, dir, name) != 0) {
    error = errno;
  } else {
    result = 0;
  }
  if (result != 0 && namesFile(dir, temporary, held)) unlinkat(dir, temporary, 0);
  close(held);
  close(dir);
  errno = error;
  return result;
}

int main(int argc, char** argv) {
  char* source = NULL;
  VQCompileResult* result = NULL;
  VQResult_enum code = 0;
  int status = 1;
  int written = 0;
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
  } else if ((written = writeImage(argv[3], result->elfData, result->elfSize)) != 0) {
    fprintf(stderr, "vq-compile: cannot write %s: %s\n", argv[3],
            written == TEMPORARY_REPLACED ? "its temporary file was removed or replaced by another process"
                                          : strerror(errno));
  } else {
    printf("vq-compile: %s -> %s (%u bytes)\n", argv[1], argv[3], (unsigned)result->elfSize);
    status = 0;
  }
  vqAPIDeallocateCompileResult(result);
  free(source);
  return status;
}
