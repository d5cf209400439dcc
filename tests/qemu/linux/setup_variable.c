/* Test-only program for the Linux initramfs of the SMM runtime tests: replaces one EFI
 * variable through efivarfs.
 *
 *   setup_variable FILE            deletes the variable (absent afterwards is success)
 *   setup_variable FILE SIZE FILL  writes it anew: non-volatile, boot-service and
 *                                  runtime access, SIZE data bytes of FILL, in one write
 *
 * efivarfs makes the files of variables it does not know immutable, also those it
 * created, so the old file's immutable flag is cleared before it is removed. Prints
 * "setup_variable: <errno name or ok>" and exits 0 on success, 1 otherwise. */
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int fail(const char *what) {
  printf("setup_variable: %s: %s\n", what, strerror(errno));
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 2 && argc != 4) {
    fprintf(stderr, "usage: setup_variable FILE [SIZE FILL]\n");
    return 2;
  }
  const char *file = argv[1];
  int fd = open(file, O_RDONLY);
  if (fd >= 0) {
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
      flags &= ~FS_IMMUTABLE_FL;
      if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) return fail("clearing the immutable flag");
    }
    close(fd);
    if (unlink(file) != 0) return fail("unlink");
  } else if (errno != ENOENT) {
    return fail("open");
  }
  if (argc == 2) {
    printf("setup_variable: ok\n");
    return 0;
  }
  const size_t size = strtoul(argv[2], NULL, 0);
  const unsigned char fill = (unsigned char)strtoul(argv[3], NULL, 0);
  unsigned char *buffer = malloc(size + 4);
  if (buffer == NULL) return fail("malloc");
  const unsigned int attributes = 0x7; /* non-volatile, boot-service and runtime access */
  memcpy(buffer, &attributes, 4);
  memset(buffer + 4, fill, size);
  fd = open(file, O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return fail("create");
  const ssize_t written = write(fd, buffer, size + 4);
  if (written != (ssize_t)(size + 4)) {
    const int error = errno;
    close(fd);
    /* A refused write leaves an empty file behind in the directory only. */
    unlink(file);
    errno = error;
    return fail("write");
  }
  close(fd);
  printf("setup_variable: ok\n");
  return 0;
}
