// The messages of the module framework, in one place.
#pragma once

#include <string>

#include "api/common/ErrorCodes.hpp"
#include "api/common/ResultCode.hpp"

namespace vantrel::module_texts {

inline std::string commandTimeout(const std::string& command, const std::string& module) {
  return "Timeout during " + command + " in " + module + " module.";
}
inline std::string threadExitedDuringCommand(const std::string& command, const std::string& module) {
  return "Thread exited during locked " + command + " of " + module + " module.";
}
inline std::string setTimeout(const std::string& module) { return "Timeout during set in " + module + " module."; }
inline std::string threadExitedDuringSet(const std::string& module) {
  return "Thread exited during locked set of " + module + " module.";
}
// A get or read while parameter writes wait for a module thread that has
// ended: they are kept, and the next execute applies them.
inline std::string writesWaitForRestart(const std::string& module) {
  return "The thread of the " + module +
         " module has ended before it applied the parameter writes queued for it; the next execute applies them.";
}
// A command posted to a module whose thread is stopping or has ended.
inline std::string commandRefusedWhileStopping(const std::string& command, const std::string& module) {
  return "The " + command + " command was not run: the " + module + " module is stopping.";
}
// The failure of a command whose caller had stopped waiting for it.
inline std::string lateCommandFailure(const std::string& command, const std::string& module,
                                      const std::string& failure) {
  return "The " + command + " command of the " + module +
         " module failed after its caller had stopped waiting: " + failure;
}
// A module whose thread ended because its session failed (the data server
// went away).
inline std::string connectionLost(const std::string& module, const std::string& failure) {
  return "The " + module + " module lost its connection to the data server and stopped: " + failure;
}
// A module whose thread has ended, for a reason other than a lost session.
// The module's session was closed after a failure in this process.
inline std::string sessionClosedAfterFailure(const std::string& module) {
  return "The connection of the " + module +
         " module to the data server was closed after a failure in this process; the next execute opens it again.";
}
// Why the system refused a thread start: `systemText`, its own words.
inline std::string threadStartRefusal(const std::string& systemText) {
  return errorCodeMessage(result_code::kThreadStart) + " (" + systemText + ")";
}
// A thread of the module (its own, its session's, one it starts) could not
// start; `reason` says why.
inline std::string threadStartRefused(const std::string& module, const std::string& thread, const std::string& reason) {
  return "The " + module + " module could not start its thread " + thread + ": " + reason + ".";
}
// A thread of a module could not start, the module's own at a restart or
// one its module thread starts (its save thread, its spectrum worker, an
// inner module); `reason` says why.
inline std::string childStartRefused(const std::string& module, const std::string& child, const std::string& reason) {
  return threadStartRefused(module, child, reason) + " The module stopped; the next execute starts it again.";
}
// A create whose start of a thread of the module was refused: it made nothing.
inline std::string createStartRefused(const std::string& module, const std::string& thread, const std::string& reason) {
  return threadStartRefused(module, thread, reason) + " No module was made; the next create tries again.";
}
// A stream of the module that a failure in this process ended (`failure`
// says which, and what was lost); the module subscribed its nodes again.
inline std::string streamSubscribedAgain(const std::string& module, const std::string& failure) {
  return "The " + module +
         " module subscribed its nodes again after a failure in this process ended their stream: " + failure;
}
// The subscribe that restores such a stream failed on another failure in
// this process; the module's next step tries again.
inline std::string resubscribeDeferred(const std::string& module, const std::string& failure) {
  return "The " + module + " module could not subscribe its nodes again yet (" + failure +
         "); its next step tries again.";
}
// A step of the module failed on a failure in this process (memory that ran
// out on a connection's thread, say), which ended the module thread.
inline std::string threadEndedOnLocalFailure(const std::string& module, const std::string& failure) {
  return "The thread of the " + module + " module has ended after a failure in this process (" + failure +
         "); the next execute starts it again.";
}
inline std::string threadEnded(const std::string& module) {
  return "The thread of the " + module + " module has ended; the next execute starts it again.";
}
// save/error of a save asked for after the module stopped.
inline std::string saveRefused(const std::string& reason) { return "Nothing was saved. " + reason; }
inline std::string pathNotFound(const std::string& path) { return "Path " + path + " not found."; }
inline std::string pathReadOnly(const std::string& path) { return "Path " + path + " is read-only."; }
inline std::string pathNotString(const std::string& path) { return "Path " + path + " is not a string parameter."; }
inline constexpr const char* kIllegalGetType = "Illegal data type during processsing of get command.";
inline constexpr const char* kNoMatchingKeyword = "no matching keyword found";
inline constexpr const char* kCallingSetWithValue = "calling set with value = ";
inline constexpr const char* kSubscribedTo = "Module: subscribed to ";
inline constexpr const char* kUnsubscribedTo = "Module: unsubscribed to ";
inline std::string subscriptionRejected(const std::string& path) {
  return "Subscription to " + path + " rejected by the module.";
}
inline constexpr const char* kMeasurementFinished = "Measurement finished. Timestamp change.";
// The sub-folder of the user's data folder where modules save by default.
inline constexpr const char* kDefaultSaveFolder = "WebServer";

}  // namespace vantrel::module_texts
