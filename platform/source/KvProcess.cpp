/*
 * Answers process facts from Linux interfaces: /proc/self/exe, getpid, gettid, pthread thread
 * names and getrandom.
 */
#include "KvProcess.h"

#include <pthread.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace kv {

std::string ProgramPath() {
    char buf[PATH_MAX];
    // readlink writes no NUL, so the string takes the returned length; a failure gives an empty
    // path.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

unsigned ProcessId() { return static_cast<unsigned>(getpid()); }

unsigned long CurrentThreadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

void SetCurrentThreadName(const char* name) {
    char shortName[16];
    std::strncpy(shortName, name ? name : "", sizeof(shortName) - 1);
    shortName[sizeof(shortName) - 1] = '\0';
    pthread_setname_np(pthread_self(), shortName);
}

bool SecureRandomBytes(void* out, size_t len) {
    auto* p = static_cast<unsigned char*>(out);
    size_t got = 0;
    // A short read continues where it stopped; a failed call also uses up one of the 16 tries.
    for (int tries = 0; got < len && tries < 16; ++tries) {
        const ssize_t n = getrandom(p + got, len - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    return got == len;
}

}  // namespace kv
