// File operations used by every path that writes user data (encrypt, in-place encrypt and wipe,
// decrypt, the log file). They are the POSIX calls with EINTR handled and full-length writes; a build
// with FERRY_FAULT_INJECTION can make the Nth operation fail (see FaultPlan) to prove that no failure
// loses data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace ferry::io {

// Each returns what the POSIX call returns (-1 with errno set on failure).
int openFile(const char* path, int flags, mode_t mode = 0600);
int closeFile(int fd);
ssize_t readSome(int fd, void* buf, std::size_t n);                // one read(2), EINTR retried
ssize_t readFull(int fd, void* buf, std::size_t n);                // until n bytes or end of file
ssize_t preadFull(int fd, void* buf, std::size_t n, off_t off);    // until n bytes or end of file
int writeFull(int fd, const void* buf, std::size_t n);             // 0 when all n bytes were written
int pwriteFull(int fd, const void* buf, std::size_t n, off_t off); // 0 when all n bytes were written
int syncFile(int fd);                                              // fsync(2)
int syncData(int fd);                                              // fdatasync(2)
int syncFileSystem(int fd);                                        // syncfs(2) of the file system of fd
void startWriteback(int fd, off_t off, off_t n);                   // a hint: begin writing this range to disk
int renameFile(const char* from, const char* to);
int renameNoReplace(const char* from, const char* to); // fails with EEXIST when `to` exists
int unlinkFile(const char* path);
int makeDir(const char* path, mode_t mode);
int truncateFile(int fd, off_t length);
int changeMode(int fd, mode_t mode); // fchmod(2)

// The same relative to an open folder (the *at(2) calls): names inside that folder, never a path that
// another process could redirect on the way.
int openAt(int dirFd, const char* name, int flags, mode_t mode = 0600);
int unlinkAt(int dirFd, const char* name, int flags = 0); // flags: 0 or AT_REMOVEDIR
int makeDirAt(int dirFd, const char* name, mode_t mode);
// renameat2(2); with `noReplace` it fails with EEXIST when `to` exists.
int renameAt(int fromDirFd, const char* from, int toDirFd, const char* to, bool noReplace);
// fstatat(2) of `name` inside the open folder, of the link itself when one stands there.
int statAt(int dirFd, const char* name, struct stat* out);
// futimens(2): the access and modification times of an open file.
int setFileTimes(int fd, const struct timespec times[2]);
// A hint: the cached pages of the file may go, so that the next read comes from the device.
void dropCachedPages(int fd);

// Fault injection: counts every operation above; when armed, operation number `failAt` (1-based) fails
// with `error`, or, for a write with `shortWrite` set, writes only part of its bytes and then fails with
// ENOSPC. Armed from the environment variable FERRY_FAULT_PLAN="N:ENOSPC", "N:EIO" or "N:SHORT" in
// builds with FERRY_FAULT_INJECTION; a no-op elsewhere.
struct FaultPlan {
    std::uint64_t failAt = 0; // 0: never
    int error = 0;
    bool shortWrite = false;
};
bool faultInjectionAvailable();
void setFaultPlan(const FaultPlan& plan);
std::uint64_t operationCount();

// The crypto module's test slot (0..6) whose known-answer test is made to fail when a program sets the
// module up, from the environment variable FERRY_FAULT_SELFTEST="SLOT" in builds with
// FERRY_FAULT_INJECTION; -1 (no failure) elsewhere and when the variable is unset or not a slot.
int selfTestFaultSlot();

} // namespace ferry::io
