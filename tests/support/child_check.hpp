// Checks inside the child process of a death test (EXPECT_EXIT(..., ExitedWithCode(0), "")):
// a failed CHILD_CHECK is reported on standard error with its line and counted, and
// child_exit() removes the child's temporary folder and exits with 0 when every check held,
// else 1.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace kxtest {

inline int &child_failures() {
    static int n = 0;
    return n;
}

inline std::string &child_temp_dir() {
    static std::string dir;
    return dir;
}

// A fresh empty folder /tmp/<prefix>XXXXXX, made the working directory and removed by
// child_exit(); "" when it could not be made (counted as a failure).
inline std::string child_enter_temp_dir(const char *prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
        fprintf(stderr, "cannot make or enter %s\n", pattern.c_str());
        ++child_failures();
        return {};
    }
    child_temp_dir() = pattern;
    return pattern;
}

[[noreturn]] inline void child_exit() {
    const std::string &dir = child_temp_dir();
    if (!dir.empty() && system(("rm -rf '" + dir + "'").c_str()) != 0) ++child_failures();
    _exit(child_failures() == 0 ? 0 : 1);
}

}  // namespace kxtest

#define CHILD_CHECK(cond, ...)                                 \
    do {                                                       \
        if (!(cond)) {                                         \
            fprintf(stderr, "line %d: %s: ", __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                      \
            fprintf(stderr, "\n");                             \
            ++kxtest::child_failures();                        \
        }                                                      \
    } while (0)
