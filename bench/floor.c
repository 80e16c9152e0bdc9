/* The benchmark's floor -- the child calls of one vorex run and nothing else.
 *
 * Usage: floor [--shell] PLAN     (run it in the server's package directory)
 *
 * PLAN holds one call per line, its words separated by blanks:
 *
 *   copy CP PATTERN DIR   the start-up library copy into DIR (which ends in
 *                         /): a staging directory DIR.vorex-XXXXXX made in
 *                         DIR, one CP of every match of PATTERN into it
 *                         (stdout to /dev/null, stderr to stdout), then each
 *                         staged file put in place the way vorex replaces a
 *                         library: given the mode and owner of the file it
 *                         replaces, flushed to disk, renamed over its final
 *                         name, DIR flushed; at last the staging directory
 *                         removed
 *   quiet PROGRAM ARG...  stdout to /dev/null, stderr to stdout
 *   read PROGRAM ARG...   stdout read through a pipe to its end, stderr left
 *                         on the console (the version probe)
 *   readall PROGRAM ARG...  stdout and stderr read through one pipe (the
 *                         card-type probe)
 *   run PROGRAM ARG...    stdout and stderr left as they are (a flashing step)
 *   save SOURCE TARGET    SOURCE's bytes saved as TARGET the way vorex -d
 *                         saves its report: a temporary file beside TARGET,
 *                         written, flushed to disk, renamed over TARGET, and
 *                         its directory flushed; SOURCE is read before the
 *                         first call, as vorex has its report in memory
 *   append FILE BYTES     one line of BYTES bytes appended to FILE the way
 *                         vorex appends a flash-history record: O_APPEND,
 *                         one write(2), fdatasync
 *
 * Every child is started with posix_spawn from an argument vector, the
 * redirections as file actions. With --shell, each copy, quiet, read and
 * readall call is instead one /bin/sh -c of the same command line, started
 * as system(3) and popen(3) start it ("CP PATTERN STAGING/ 2>&1 > /dev/null",
 * "PROGRAM ARG... 2>&1", ...); run and save stay as they are.
 *
 * The exit status is 0 when every call could be made (whatever the tools'
 * own statuses), 1 when one could not, 2 for a wrong plan.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

enum { k_max_words = 64, k_pipe_chunk = 4096 };
static const char k_shell[] = "/bin/sh";
static const char k_dev_null[] = "/dev/null";
static const char k_staging_template[] = ".vorex-XXXXXX";

struct call {
    char* words[k_max_words + 1]; /* verb first, then its operands, then NULL */
    int count;
    char* bytes; /* save: SOURCE's bytes */
    size_t size;
};

static int g_shell; /* nonzero: copy, quiet, read and readall go through sh -c */

static void* checked_malloc(size_t size) {
    void* p = malloc(size);
    if (p == NULL) {
        fputs("floor: out of memory\n", stderr);
        exit(1);
    }
    return p;
}

static char* read_file(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) {
        return NULL;
    }
    size_t capacity = 65536;
    size_t used = 0;
    char* bytes = checked_malloc(capacity + 1);
    size_t n;
    while ((n = fread(bytes + used, 1, capacity - used, f)) > 0) {
        used += n;
        if (used == capacity) {
            capacity *= 2;
            char* bigger = realloc(bytes, capacity + 1);
            if (bigger == NULL) {
                free(bytes);
                fclose(f);
                return NULL;
            }
            bytes = bigger;
        }
    }
    const int failed = ferror(f);
    fclose(f);
    if (failed) {
        free(bytes);
        return NULL;
    }
    bytes[used] = '\0';
    *size = used;
    return bytes;
}

/* Waits for that child; -1 when it cannot be waited for. */
static int wait_for(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

/* Reads fd to its end and closes it. */
static void drain(int fd) {
    char buffer[k_pipe_chunk];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    close(fd);
}

/* How a child's stdout and stderr are arranged. */
enum outputs { k_inherit, k_quiet, k_stdout_piped, k_both_piped };

/* Starts argv[0] with argv, its outputs arranged as asked; a piped child's
 * output is read to its end. Waits for it. Returns 0, or -1 when it could
 * not be started. */
static int spawn_and_wait(char* const argv[], enum outputs outputs) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (outputs == k_stdout_piped || outputs == k_both_piped) {
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return -1;
        }
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        if (outputs == k_both_piped) {
            posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
        }
    } else if (outputs == k_quiet) {
        /* 2>&1 > /dev/null: stderr to where stdout goes, then stdout away. */
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, k_dev_null, O_WRONLY, 0);
    }
    pid_t pid;
    const int error = posix_spawn(&pid, argv[0], &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[1] >= 0) {
        close(pipe_fds[1]);
    }
    if (error != 0) {
        if (pipe_fds[0] >= 0) {
            close(pipe_fds[0]);
        }
        fprintf(stderr, "floor: %s: %s\n", argv[0], strerror(error));
        return -1;
    }
    if (pipe_fds[0] >= 0) {
        drain(pipe_fds[0]);
    }
    return wait_for(pid) < 0 ? -1 : 0;
}

/* The command line of words[first...] and then suffix, for sh -c. */
static char* command_line(char* const words[], const char* suffix) {
    size_t size = strlen(suffix) + 1;
    for (int i = 0; words[i] != NULL; ++i) {
        size += strlen(words[i]) + 1;
    }
    char* line = checked_malloc(size);
    line[0] = '\0';
    for (int i = 0; words[i] != NULL; ++i) {
        if (i > 0) {
            strcat(line, " ");
        }
        strcat(line, words[i]);
    }
    strcat(line, suffix);
    return line;
}

/* One /bin/sh -c of words followed by suffix, as system and popen start it. */
static int through_shell(char* const words[], const char* suffix, enum outputs outputs) {
    char* line = command_line(words, suffix);
    char* argv[] = {(char*)"sh", (char*)"-c", line, NULL};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (outputs == k_stdout_piped) {
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
            free(line);
            posix_spawn_file_actions_destroy(&actions);
            return -1;
        }
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    }
    pid_t pid;
    const int error = posix_spawn(&pid, k_shell, &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    free(line);
    if (pipe_fds[1] >= 0) {
        close(pipe_fds[1]);
    }
    if (error != 0) {
        if (pipe_fds[0] >= 0) {
            close(pipe_fds[0]);
        }
        return -1;
    }
    if (pipe_fds[0] >= 0) {
        drain(pipe_fds[0]);
    }
    return wait_for(pid) < 0 ? -1 : 0;
}

/* Flushes the file or directory at path to disk; 0, or -1. */
static int sync_path(const char* path, int flags) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) {
        return -1;
    }
    const int synced = fsync(fd);
    close(fd);
    return synced;
}

/* The staged file from put in place as to: the mode and owner of the file
 * it replaces, on disk before its name is, its directory dir flushed. */
static int replace_durably(const char* from, const char* to, const char* dir) {
    struct stat old;
    if (stat(to, &old) == 0 && S_ISREG(old.st_mode)) {
        if (chown(from, old.st_uid, old.st_gid) != 0) {
            /* Not the owner's to give: the mode still is. */
        }
        chmod(from, old.st_mode & 07777);
    }
    if (sync_path(from, O_NOFOLLOW) != 0 || rename(from, to) != 0) {
        fprintf(stderr, "floor: cannot put %s in place: %s\n", from, strerror(errno));
        return -1;
    }
    sync_path(dir, O_DIRECTORY);
    return 0;
}

/* copy CP PATTERN DIR */
static int library_copy(char* const* words) {
    const char* cp = words[1];
    const char* pattern = words[2];
    const char* dir = words[3];
    const size_t dir_size = strlen(dir);
    char* staging = checked_malloc(dir_size + sizeof k_staging_template + 1);
    memcpy(staging, dir, dir_size);
    memcpy(staging + dir_size, k_staging_template, sizeof k_staging_template);
    if (mkdtemp(staging) == NULL) {
        fprintf(stderr, "floor: cannot make a staging directory in %s: %s\n", dir, strerror(errno));
        free(staging);
        return -1;
    }
    const size_t staging_size = strlen(staging);
    glob_t matches;
    memset(&matches, 0, sizeof matches);
    const int found = glob(pattern, 0, NULL, &matches);
    int result = 0;
    if (found == 0) {
        char* target = checked_malloc(staging_size + 2);
        memcpy(target, staging, staging_size);
        memcpy(target + staging_size, "/", 2);
        if (g_shell) {
            char* line_words[] = {(char*)cp, (char*)pattern, target, NULL};
            result = through_shell(line_words, " 2>&1 > /dev/null", k_inherit);
        } else {
            char** argv = checked_malloc((matches.gl_pathc + 3) * sizeof *argv);
            argv[0] = (char*)cp;
            for (size_t i = 0; i < matches.gl_pathc; ++i) {
                argv[i + 1] = matches.gl_pathv[i];
            }
            argv[matches.gl_pathc + 1] = target;
            argv[matches.gl_pathc + 2] = NULL;
            result = spawn_and_wait(argv, k_quiet);
            free(argv);
        }
        free(target);
        /* Each staged file in place of its final name. */
        for (size_t i = 0; result == 0 && i < matches.gl_pathc; ++i) {
            const char* slash = strrchr(matches.gl_pathv[i], '/');
            const char* name = slash != NULL ? slash + 1 : matches.gl_pathv[i];
            const size_t name_size = strlen(name);
            char* from = checked_malloc(staging_size + name_size + 2);
            char* to = checked_malloc(dir_size + name_size + 1);
            memcpy(from, staging, staging_size);
            from[staging_size] = '/';
            memcpy(from + staging_size + 1, name, name_size + 1);
            memcpy(to, dir, dir_size);
            memcpy(to + dir_size, name, name_size + 1);
            if (replace_durably(from, to, dir) != 0) {
                result = -1;
            }
            free(from);
            free(to);
        }
    }
    globfree(&matches);
    if (rmdir(staging) != 0) {
        result = -1;
    }
    free(staging);
    return result;
}

static int durable_save(const struct call* call) {
    const char* path = call->words[2];
    const size_t size = strlen(path);
    static const char suffix[] = ".tmp.XXXXXX";
    char* temporary = checked_malloc(size + sizeof suffix);
    memcpy(temporary, path, size);
    memcpy(temporary + size, suffix, sizeof suffix);
    const int fd = mkostemp(temporary, O_CLOEXEC);
    if (fd < 0) {
        free(temporary);
        return -1;
    }
    int ok = write(fd, call->bytes, call->size) == (ssize_t)call->size && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary, path) == 0;
    if (!ok) {
        unlink(temporary);
        free(temporary);
        return -1;
    }
    free(temporary);
    const char* slash = strrchr(path, '/');
    char* directory;
    if (slash == NULL) {
        directory = strdup(".");
    } else if (slash == path) {
        directory = strdup("/");
    } else {
        directory = strndup(path, (size_t)(slash - path));
    }
    if (directory == NULL) {
        return -1;
    }
    const int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    free(directory);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

static int durable_append(const struct call* call) {
    const long bytes = strtol(call->words[2], NULL, 10);
    if (bytes < 1 || bytes > 65536) {
        return -1;
    }
    char* line = checked_malloc((size_t)bytes);
    memset(line, 'x', (size_t)bytes - 1);
    line[bytes - 1] = '\n';
    const int fd = open(call->words[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    int ok = fd >= 0 && write(fd, line, (size_t)bytes) == (ssize_t)bytes && fdatasync(fd) == 0;
    if (fd >= 0) {
        ok = close(fd) == 0 && ok;
    }
    free(line);
    return ok ? 0 : -1;
}

static int make_call(const struct call* call) {
    const char* verb = call->words[0];
    char* const* operands = call->words + 1;
    if (strcmp(verb, "copy") == 0) {
        return library_copy(call->words);
    }
    if (strcmp(verb, "save") == 0) {
        return durable_save(call);
    }
    if (strcmp(verb, "append") == 0) {
        return durable_append(call);
    }
    if (strcmp(verb, "run") == 0) {
        return spawn_and_wait(operands, k_inherit);
    }
    if (strcmp(verb, "quiet") == 0) {
        return g_shell ? through_shell(operands, " 2>&1 > /dev/null", k_inherit)
                       : spawn_and_wait(operands, k_quiet);
    }
    if (strcmp(verb, "read") == 0) {
        return g_shell ? through_shell(operands, "", k_stdout_piped)
                       : spawn_and_wait(operands, k_stdout_piped);
    }
    /* readall */
    return g_shell ? through_shell(operands, " 2>&1", k_stdout_piped)
                   : spawn_and_wait(operands, k_both_piped);
}

/* Splits the plan into calls; NULL when a line is not a call. */
static struct call* parse_plan(char* text, int* count) {
    int lines = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        lines += *p == '\n';
    }
    struct call* calls = checked_malloc((size_t)(lines + 1) * sizeof *calls);
    int n = 0;
    for (char* line = strtok(text, "\n"); line != NULL; line = strtok(NULL, "\n")) {
        struct call* call = &calls[n];
        memset(call, 0, sizeof *call);
        char* save_word = NULL;
        for (char* word = strtok_r(line, " \t", &save_word); word != NULL;
             word = strtok_r(NULL, " \t", &save_word)) {
            if (call->count == k_max_words) {
                fprintf(stderr, "floor: a call of more than %d words\n", k_max_words);
                return NULL;
            }
            call->words[call->count++] = word;
        }
        if (call->count == 0) {
            continue;
        }
        call->words[call->count] = NULL;
        const char* verb = call->words[0];
        const int known = (strcmp(verb, "copy") == 0 && call->count == 4) ||
                          (strcmp(verb, "save") == 0 && call->count == 3) ||
                          (strcmp(verb, "append") == 0 && call->count == 3) ||
                          ((strcmp(verb, "run") == 0 || strcmp(verb, "quiet") == 0 ||
                            strcmp(verb, "read") == 0 || strcmp(verb, "readall") == 0) &&
                           call->count >= 2);
        if (!known) {
            fprintf(stderr, "floor: not a call: %s\n", verb);
            return NULL;
        }
        if (strcmp(verb, "save") == 0) {
            call->bytes = read_file(call->words[1], &call->size);
            if (call->bytes == NULL) {
                fprintf(stderr, "floor: cannot read %s\n", call->words[1]);
                return NULL;
            }
        }
        ++n;
    }
    *count = n;
    return calls;
}

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "--shell") == 0) {
        g_shell = 1;
        first = 2;
    }
    if (argc != first + 1) {
        fputs("usage: floor [--shell] PLAN\n", stderr);
        return 2;
    }
    size_t size;
    char* text = read_file(argv[first], &size);
    if (text == NULL) {
        fprintf(stderr, "floor: cannot read %s\n", argv[first]);
        return 2;
    }
    int count = 0;
    struct call* calls = parse_plan(text, &count);
    if (calls == NULL) {
        return 2;
    }
    int status = 0;
    for (int i = 0; i < count; ++i) {
        if (make_call(&calls[i]) != 0) {
            status = 1;
        }
    }
    for (int i = 0; i < count; ++i) {
        free(calls[i].bytes);
    }
    free(calls);
    free(text);
    return status;
}
