// The job-transfer library: free functions, no state, nothing logged.
// Failure shows only in the result: -1 for a descriptor, no value for an
// optional, false for a flag (BVLoadState alone also reports an error).
//
// The functions have C linkage so that both executables export them under
// their plain names; their argument and result types are C++.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

extern "C" {

// ---- Per-user names and channel primitives --------------------------------

// "Belvane-<uid>": the user's CUPS queue.
std::string BVQueue(std::uint32_t uid);
// /var/tmp/com.belvane.printer/<uid>/agent.sock
std::string BVSocketPath(std::uint32_t uid);
// The lower-case UUID of the user's root-owned generation marker, or none.
std::optional<std::string> BVGeneration(std::uint32_t uid);
// Exactly n bytes, retrying EINTR; false on end of stream, time-out or error.
bool BVRead(int fd, void* buffer, std::uint64_t n);
bool BVWrite(int fd, const void* buffer, std::uint64_t n);
// Send and receive time-outs; returns the result of the last setsockopt.
int BVTimeout(int fd, std::int32_t seconds);

// ---- Agent socket listener and peer verification ---------------------------

// A listening, close-on-exec socket at BVSocketPath(uid), or -1.
int BVListen(std::uint32_t uid);
// True only when the peer runs as uid and runs exactly the file at path.
bool BVPeer(int fd, std::uint32_t uid, const std::string& path);

// ---- Private state directory and state file --------------------------------

// The locked state directory descriptor, or -1.
int BVOpenState();
// The whole state file; none with *error untouched when there is no file;
// none with *error = EIO (generic category) for every other failure.
std::optional<std::vector<std::uint8_t>> BVLoadState(int directory, std::error_code* error);
// Replaces the state file atomically and durably; data == nullptr is "no bytes".
bool BVSaveState(int directory, const std::uint8_t* data, std::uint64_t size);

// ---- CUPS job identity and cancellation --------------------------------------

// The job's lower-case UUID when the scheduler confirms queue and owner, or none.
std::optional<std::string> BVJobUUID(std::int32_t jobId, const std::string& queue,
                                     const std::string& user);
// The same, and only while the scheduler reports the job as processing: a job
// that is held, pending, stopped or finished is not being printed now.
std::optional<std::string> BVPrintingJobUUID(std::int32_t jobId, const std::string& queue,
                                             const std::string& user);
// What the scheduler says of a job it is printing now: its UUID, as above,
// and how many documents it holds (0 when it does not say).
struct BVPrintingJobFacts {
  std::string uuid;
  std::int32_t documents = 0;
};
std::optional<BVPrintingJobFacts> BVPrintingJob(std::int32_t jobId, const std::string& queue,
                                                const std::string& user);
// Cancels the job after the same confirmation; expected must be lower case.
bool BVCancelJob(std::int32_t jobId, const std::string& queue, const std::string& user,
                 const std::optional<std::string>& expected);

}  // extern "C"

#if defined(__clang__)
#pragma clang diagnostic pop
#endif
