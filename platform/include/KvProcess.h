#pragma once
// Facts about the running process that the base library needs.
#include <cstddef>
#include <string>

namespace kv {
// Full path of the running program (from /proc/self/exe); empty when unknown.
std::string ProgramPath();
// Number of the running process.
unsigned ProcessId();
// Kernel id of the calling thread.
unsigned long CurrentThreadId();
// Gives the calling thread a name that debuggers and `ps -L` show (cut to 15 characters).
void SetCurrentThreadName(const char* name);
// Fills the buffer from the kernel's random source (for secrets); false when
// it could not be read in full.
bool SecureRandomBytes(void* out, size_t len);
}  // namespace kv
