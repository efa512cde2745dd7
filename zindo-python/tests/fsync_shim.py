"""A library for LD_PRELOAD, compiled by the test that needs it. It acts on
every fsync and fdatasync of a log: the file zindo.aof, or a write-ahead log
(a .log file) of a database zindo.db. Each is counted, one line in the file
named by FSYNC_SHIM_LOG; while the file named by FSYNC_SHIM_HOLD_FLAG exists
each is held back until that file is removed, as on a disk too slow to
answer (the file of the same name with ".held" added shows that one is
held); while the file named by FSYNC_SHIM_FAIL_FLAG exists each fails with
EIO, as a disk that lost the written pages reports it."""

import shutil
import subprocess

import pytest

SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int is_log(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = 0;
  static const char log[] = "/zindo.aof";
  size_t len = sizeof log - 1;
  if ((size_t)n >= len && strcmp(target + n - len, log) == 0) return 1;
  return strstr(target, "/zindo.db/") != NULL && n > 4 && strcmp(target + n - 4, ".log") == 0;
}

/* 0 to go on with the real call, -1 (errno set) to fail it. */
static int before_sync(int fd) {
  if (!is_log(fd)) return 0;
  const char* hold = getenv("FSYNC_SHIM_HOLD_FLAG");
  if (hold && access(hold, F_OK) == 0) {
    char held[4096];
    snprintf(held, sizeof held, "%s.held", hold);
    close(open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    while (access(hold, F_OK) == 0) usleep(10000);
  }
  const char* log = getenv("FSYNC_SHIM_LOG");
  if (log) {
    int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out >= 0) {
      (void)write(out, "sync\n", 5);
      close(out);
    }
  }
  const char* fail = getenv("FSYNC_SHIM_FAIL_FLAG");
  if (fail && access(fail, F_OK) == 0) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return before_sync(fd) != 0 ? -1 : real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  return before_sync(fd) != 0 ? -1 : real(fd);
}
"""


def build(directory):
    """The path of the compiled library in `directory`; skips the test when
    there is no C compiler."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("needs a C compiler to build the fsync shim")
    source = directory / "fsync_shim.c"
    library = directory / "fsync_shim.so"
    source.write_text(SOURCE)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(library), str(source), "-ldl"],
                   check=True, capture_output=True)
    return library
