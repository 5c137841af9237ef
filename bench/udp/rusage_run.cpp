// rusage_run OUT CMD...: runs CMD, passes its exit status on, and writes
// what the system counted for it (all its threads) to OUT as JSON: user and
// system CPU seconds to the microsecond (the 10 ms of /usr/bin/time's
// figures are as much as a slow stream's recorder uses in all), the largest
// resident set in kB, and the voluntary and involuntary context switches.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: rusage_run OUT CMD...\n");
        return 2;
    }
    const pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) < 0) return 2;
    FILE* out = std::fopen(argv[1], "w");
    if (!out) return 2;
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    std::fprintf(out, "{\"user\": %.6f, \"sys\": %.6f, \"max_rss_kb\": %ld, \"voluntary\": %ld, \"involuntary\": %ld}\n",
                 seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss, usage.ru_nvcsw, usage.ru_nivcsw);
    std::fclose(out);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
