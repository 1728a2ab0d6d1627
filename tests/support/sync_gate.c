/* Preloaded into a test's program (LD_PRELOAD) to make its disk hang at a
 * moment the test chooses. PELLAGO_SYNC_GATE names a folder. While
 * <folder>/hold exists, every fdatasync first creates <folder>/entered, then
 * waits until the test has opened the FIFO <folder>/release for writing and
 * closed it again, and only then syncs; if <folder>/fail exists by then, it
 * fails with EIO instead, as a dying disk would. Without the variable or the
 * hold file it is the plain fdatasync. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int fdatasync(int fd) {
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    const char* folder = getenv("PELLAGO_SYNC_GATE");
    char path[PATH_MAX];
    if (folder != NULL && snprintf(path, sizeof path, "%s/hold", folder) < (int)sizeof path &&
        access(path, F_OK) == 0) {
        snprintf(path, sizeof path, "%s/entered", folder);
        int marker = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (marker >= 0) close(marker);
        snprintf(path, sizeof path, "%s/release", folder);
        /* Blocks until the test opens the other end; the read ends when it closes it. */
        int gate = open(path, O_RDONLY | O_CLOEXEC);
        if (gate >= 0) {
            char byte;
            while (read(gate, &byte, 1) > 0) {
            }
            close(gate);
        }
        snprintf(path, sizeof path, "%s/fail", folder);
        if (access(path, F_OK) == 0) {
            errno = EIO;
            return -1;
        }
    }
    return real(fd);
}
