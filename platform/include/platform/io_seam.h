// File operations used by every path that writes user data (encrypt, in-place encrypt and wipe,
// decrypt, the log file). EINTR is handled and writes are full-length; a build with
// FERRY_FAULT_INJECTION can make the Nth operation fail (see FaultPlan) to prove that no failure loses
// data. Failures return -1 (kNoFile for the opens) with errno set, on every system (see files.h).
#pragma once

#include "platform/files.h"

#include <cstddef>
#include <cstdint>
#include <string>
#ifndef _WIN32
#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>
#endif

namespace ferry::io {

using ferry::platform::FileHandle;

// How a file is opened. None of them waits on a FIFO or takes a terminal as the controlling one.
enum class Open {
    // Reading an existing file; a link at the name fails with ELOOP.
    ReadExisting,
    // Reading an existing file by a path a user named (links followed).
    ReadExistingFollow,
    // Writing a new file; EEXIST when anything, a link too, has the name.
    CreateNew,
    // Writing an existing file (overwriting in place); a link at the name fails with ELOOP.
    WriteExisting,
    // Reading and writing, created when missing; a link at the name fails with ELOOP.
    ReadWriteCreate,
};

FileHandle openFile(const char* path, Open how, unsigned permissions = 0600);
// The same for `name` inside the open folder `dir` (never a path that another process could redirect on
// the way).
FileHandle openAt(FileHandle dir, const char* name, Open how, unsigned permissions = 0600);
int closeFile(FileHandle fd);
std::int64_t readSome(FileHandle fd, void* buf, std::size_t n);                        // one read
std::int64_t readFull(FileHandle fd, void* buf, std::size_t n);                        // until n or the end
std::int64_t preadFull(FileHandle fd, void* buf, std::size_t n, std::uint64_t off);    // until n or the end
int writeFull(FileHandle fd, const void* buf, std::size_t n);                          // 0: all n written
int pwriteFull(FileHandle fd, const void* buf, std::size_t n, std::uint64_t off);      // 0: all n written
int syncFile(FileHandle fd);       // data and metadata to the device (a folder: its entries)
int syncData(FileHandle fd);       // the data to the device
int syncFileSystem(FileHandle fd); // everything of the file system of fd; ENOTSUP where there is no such call
bool syncFileSystemAvailable();    // whether this system has that call (Linux: yes; Windows: no)
void startWriteback(FileHandle fd, std::uint64_t off, std::uint64_t n); // a hint: begin writing this range
int renameFile(const char* from, const char* to);                       // replaces `to`
int renameNoReplace(const char* from, const char* to);                  // fails with EEXIST when `to` exists
int unlinkFile(const char* path);
int makeDir(const char* path, unsigned permissions);
int truncateFile(FileHandle fd, std::uint64_t length);
int changeMode(FileHandle fd, unsigned permissions); // Windows: only the owner's write bit counts (read-only)

// The same relative to an open folder: names inside that folder.
int removeAt(FileHandle dir, const char* name);       // a file (or link) name
int removeFolderAt(FileHandle dir, const char* name); // an empty folder
int makeDirAt(FileHandle dir, const char* name, unsigned permissions);
// With `noReplace` it fails with EEXIST when `to` exists.
int renameAt(FileHandle fromDir, const char* from, FileHandle toDir, const char* to, bool noReplace);

#ifndef _WIN32
// The POSIX forms (open(2) flags, unlinkat(2) flags), for code that runs on Linux only.
int openFile(const char* path, int flags, unsigned mode = 0600);
int openAt(int dirFd, const char* name, int flags, unsigned mode = 0600);
int unlinkAt(int dirFd, const char* name, int flags = 0); // flags: 0 or AT_REMOVEDIR
// fstatat(2) of `name` inside the open folder, of the link itself when one stands there.
int statAt(int dirFd, const char* name, struct stat* out);
// futimens(2): the access and modification times of an open file.
int setFileTimes(int fd, const struct timespec times[2]);
// A hint: the cached pages of the file may go, so that the next read comes from the device.
void dropCachedPages(int fd);
#endif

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

namespace detail {
// For the implementations: counts the operation; true when this one must fail (errno is set; for a
// write, `*shortWrite` tells whether to write part first).
bool injectFault(bool write, bool* shortWrite = nullptr);
} // namespace detail

} // namespace ferry::io
