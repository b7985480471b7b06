// The child process on Windows: CreateProcessA with the argument vector quoted by the rules the C
// runtime uses to split a command line, pipes for the three streams, and a job object that holds
// the program and every process it starts, ended with TerminateJobObject.
#include "platform/child_process.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/windows/system_message.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Closes a handle when it goes out of scope.
struct Handle {
  HANDLE value = nullptr;
  Handle() = default;
  explicit Handle(HANDLE h) : value(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void reset(HANDLE h = nullptr) {
    if (value != nullptr) CloseHandle(value);
    value = h;
  }
  HANDLE release() {
    HANDLE h = value;
    value = nullptr;
    return h;
  }
  ~Handle() { reset(); }
};

// Appends `argument` so that the C runtime's split of the command line gives it back unchanged:
// quoted when empty or holding a space, a tab or a quote; inside quotes, the backslashes before a
// quote (and before the closing quote) doubled and the quote escaped.
void appendQuoted(std::string& line, const std::string& argument) {
  if (!line.empty()) line += ' ';
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += argument;
    return;
  }
  line += '"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < argument.size() && argument[i] == '\\') {
      ++i;
      ++backslashes;
    }
    if (i == argument.size()) {
      line.append(backslashes * 2, '\\');
      break;
    }
    if (argument[i] == '"') {
      line.append(backslashes * 2 + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    line += argument[i];
  }
  line += '"';
}

// The program's file: a name without a folder is looked up in the folders of PATH alone (never
// the current folder, where anyone may have put a program of that name), ".exe" added when the
// name has no extension. Empty when not found.
std::string programPath(const std::string& program) {
  const bool named = program.find_first_of("\\/:") != std::string::npos;
  std::string path;
  if (!named) {
    const DWORD size = GetEnvironmentVariableA("PATH", nullptr, 0);
    if (size == 0) return "";
    path.resize(size);
    path.resize(GetEnvironmentVariableA("PATH", path.data(), size));
  }
  char found[MAX_PATH];
  const DWORD length = SearchPathA(named ? nullptr : path.c_str(), program.c_str(), ".exe",
                                   sizeof found, found, nullptr);
  return length > 0 && length < sizeof found ? std::string(found, length) : "";
}

// One pipe, the child's end inheritable; the parent's end is kept.
bool makePipe(Handle& parentEnd, Handle& childEnd, bool childReads, DWORD size) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &inheritable, size)) return false;
  parentEnd.reset(childReads ? write : read);
  childEnd.reset(childReads ? read : write);
  return SetHandleInformation(parentEnd.value, HANDLE_FLAG_INHERIT, 0) != 0;
}

// Starts the program suspended with the three child ends as its standard handles, and those
// alone inherited; puts it in `job` and lets it run. Returns 0 or the system's error.
DWORD startInJob(const std::string& path, std::string commandLine, HANDLE handles[3], HANDLE job,
                 PROCESS_INFORMATION& process) {
  STARTUPINFOEXA startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles[0];
  startup.StartupInfo.hStdOutput = handles[1];
  startup.StartupInfo.hStdError = handles[2];
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<char[]> attributes(new char[size]);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.get());
  DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW;
  if (InitializeProcThreadAttributeList(list, 1, 0, &size) &&
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                3 * sizeof(HANDLE), nullptr, nullptr)) {
    startup.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  const BOOL created = CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      flags, nullptr, nullptr, &startup.StartupInfo, &process);
  const DWORD error = created ? 0 : GetLastError();
  if (startup.lpAttributeList != nullptr) DeleteProcThreadAttributeList(list);
  if (!created) return error;
  // A job that cannot take it (an older Windows whose own job forbids nesting) leaves the
  // program alone in it: it is still ended at the end of the run.
  AssignProcessToJobObject(job, process.hProcess);
  ResumeThread(process.hThread);
  return 0;
}

enum class Read { kSome, kNoneNow, kEnded };

// Reads one chunk of what the pipe holds now, never waiting.
Read readChunk(HANDLE pipe, std::string& text) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return Read::kEnded;
  if (available == 0) return Read::kNoneNow;
  char chunk[4096];
  DWORD got = 0;
  if (!ReadFile(pipe, chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr) || got == 0)
    return Read::kEnded;
  text.append(chunk, got);
  return Read::kSome;
}

// Writes the input on a thread of its own, which owns a copy of it and the pipe's end: a child
// that does not read makes the write wait, and ending the child's job breaks the pipe.
void writeInput(Handle& pipe, std::string_view input) {
  if (input.empty()) return pipe.reset();
  std::thread(
      [](HANDLE end, std::string text) {
        DWORD put = 0;
        for (size_t at = 0; at < text.size(); at += put) {
          const DWORD size = DWORD(std::min<size_t>(text.size() - at, 64 * 1024));
          if (!WriteFile(end, text.data() + at, size, &put, nullptr) || put == 0) break;
        }
        CloseHandle(end);
      },
      pipe.release(), std::string(input))
      .detach();
}

// Reads both outputs until the program has ended, a bound or the interruption; returns how the
// run ended so far (kExited while nothing cut it).
ChildOutcome follow(HANDLE process, HANDLE outputs[2], const ChildLimits& limits,
                    const Interruption& interrupted, ChildResult& result) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(limits.timeoutMs);
  std::string* text[2] = {&result.output, &result.errors};
  bool open[2] = {true, true};
  for (;;) {
    if (interrupted && interrupted()) return ChildOutcome::kInterrupted;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ChildOutcome::kTimedOut;
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    bool readSome = false;
    for (int i = 0; i < 2; ++i) {
      // All that is there once the program has ended, whatever its own children still hold.
      for (Read read = Read::kSome; open[i] && read == Read::kSome;) {
        read = readChunk(outputs[i], *text[i]);
        if (text[i]->size() > limits.maxOutputBytes) return ChildOutcome::kTooMuchOutput;
        open[i] = read != Read::kEnded;
        readSome = readSome || read == Read::kSome;
        if (!ended) break;
      }
    }
    if (ended) return ChildOutcome::kExited;
    if (!readSome)
      WaitForSingleObject(process, DWORD(std::min<long long>(left, kInterruptionPollMs)));
  }
}

}  // namespace

ChildResult runChild(const std::vector<std::string>& arguments, std::string_view input,
                     const ChildLimits& limits, const Interruption& interrupted) {
  ChildResult result;
  if (arguments.empty()) {
    result.startError = "no program named";
    return result;
  }
  const std::string path = programPath(arguments[0]);
  if (path.empty()) {
    result.notFound = true;
    result.startError = "not found";
    return result;
  }
  std::string commandLine;
  for (const std::string& argument : arguments) appendQuoted(commandLine, argument);
  Handle in, out, err, childIn, childOut, childErr;
  if (!makePipe(in, childIn, true, 64 * 1024) || !makePipe(out, childOut, false, 64 * 1024) ||
      !makePipe(err, childErr, false, 64 * 1024)) {
    result.startError = "cannot make a pipe: " + systemMessage(GetLastError());
    return result;
  }
  // Every process of the job ends with it, also when this one ends first.
  Handle job(CreateJobObjectA(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
  limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job.value == nullptr || !SetInformationJobObject(job.value, JobObjectExtendedLimitInformation,
                                                       &limit, sizeof limit)) {
    result.startError = "cannot make a job object: " + systemMessage(GetLastError());
    return result;
  }
  HANDLE handles[3] = {childIn.value, childOut.value, childErr.value};
  PROCESS_INFORMATION started{};
  if (const DWORD error = startInJob(path, commandLine, handles, job.value, started); error != 0) {
    result.startError = systemMessage(error);
    result.notFound = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return result;
  }
  Handle process(started.hProcess), thread(started.hThread);
  childIn.reset();
  childOut.reset();
  childErr.reset();
  writeInput(in, input);
  HANDLE outputs[2] = {out.value, err.value};
  result.outcome = follow(process.value, outputs, limits, interrupted, result);
  // The whole job, the program included when a bound or the interruption cut it; the program
  // alone when it could not join the job.
  TerminateJobObject(job.value, 1);
  if (result.outcome != ChildOutcome::kExited) TerminateProcess(process.value, 1);
  WaitForSingleObject(process.value, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.value, &code);
  // An exception that ended the program (an access violation, say) is the closest to a signal.
  if (result.outcome == ChildOutcome::kExited && code >= 0xC0000000u)
    result.outcome = ChildOutcome::kKilledBySignal;
  result.exitStatus = int(code);
  return result;
}

}  // namespace platform
