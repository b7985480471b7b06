// The folder lock on Windows: LockFileEx on a file whose access list grants its user alone. A
// wait asks for the lock again every kInterruptionPollMs (LOCKFILE_FAIL_IMMEDIATELY), since an
// overlapped lock request is not reliably completed everywhere Kavel runs (wine leaves it pending).
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/folder_lock.h"
#include "platform/windows/system_message.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The user this process runs as, as a SID string ("S-1-5-21-..."); empty when unknown.
std::string processUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<char[]> buffer(new char[size > 0 ? size : 1]);
  std::string user;
  char* text = nullptr;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.get(), size, &size) &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
    user = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return user;
}

// The owner of the open file as a SID string; empty when the file system keeps none (FAT).
std::string fileOwner(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::string text;
  char* sid = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) == ERROR_SUCCESS &&
      owner != nullptr && ConvertSidToStringSidA(owner, &sid)) {
    text = sid;
    LocalFree(sid);
  }
  if (descriptor != nullptr) LocalFree(descriptor);
  return text;
}

// The file's volume and index, which name it whatever its path.
bool fileIdentity(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) {
  return GetFileInformationByHandle(file, &info) != 0;
}

// True when `file` is still the file named `path`.
bool stillNamed(HANDLE file, const std::string& path) {
  HANDLE named = CreateFileA(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION held{}, now{};
  const bool same = fileIdentity(file, held) && fileIdentity(named, now) &&
                    held.dwVolumeSerialNumber == now.dwVolumeSerialNumber &&
                    held.nFileIndexHigh == now.nFileIndexHigh &&
                    held.nFileIndexLow == now.nFileIndexLow;
  CloseHandle(named);
  return same;
}

bool lockNow(HANDLE file, DWORD& error) {
  OVERLAPPED at{};
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return true;
  error = GetLastError();
  return false;
}

}  // namespace

struct FolderLock::System {
  std::string path;
  std::string user = processUser();
  HANDLE file = INVALID_HANDLE_VALUE;

  Result open(std::string& error);
  void close() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
  }
};

FolderLock::Result FolderLock::System::open(std::string& error) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    error = path + " is a symbolic link; Kavel never opens one: remove it";
    return Result::kRefused;
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = path + " is not a regular file (a folder, a pipe or a device): remove it";
    return Result::kRefused;
  }
  // Its user alone may open it (full access, no inherited entries).
  const std::string grant = "D:P(A;;FA;;;" + (user.empty() ? std::string("OW") : user) + ")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(grant.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    descriptor = nullptr;
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &security, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const DWORD openError = GetLastError();
  if (file == INVALID_HANDLE_VALUE) {
    if (descriptor != nullptr) LocalFree(descriptor);
    error = "cannot open " + path + " in the current folder (" + systemMessage(openError) +
            (openError == ERROR_ACCESS_DENIED ? "; it may belong to another user: remove it"
                                              : "; another Kavel started in this folder could "
                                                "cut this one's sound") +
            ")";
    return openError == ERROR_ACCESS_DENIED ? Result::kRefused : Result::kUnavailable;
  }
  const bool existed = openError == ERROR_ALREADY_EXISTS;
  Result result = Result::kTaken;
  const std::string owner = fileOwner(file);
  if (GetFileType(file) != FILE_TYPE_DISK) {
    error = path + " is not a regular file (a folder, a pipe or a device): remove it";
    result = Result::kRefused;
  } else if (!owner.empty() && !user.empty() && owner != user) {
    error = path + " belongs to another user (" + owner +
            "), who could hold it and keep Kavel silent: remove it, or start Kavel in a folder "
            "of its own";
    result = Result::kRefused;
  } else if (existed && descriptor != nullptr) {
    // Made earlier with a wider access list: from now on no other user can open it.
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    if (GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) && present)
      SetSecurityInfo(file, SE_FILE_OBJECT,
                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, acl, nullptr);
  }
  if (descriptor != nullptr) LocalFree(descriptor);
  if (result != Result::kTaken) close();
  return result;
}

FolderLock::FolderLock(const char* lockFile) : system_(std::make_unique<System>()) {
  system_->path = lockFile;
}

FolderLock::~FolderLock() { system_->close(); }

FolderLock::Result FolderLock::take(const Interruption& interrupted, int longWaitMs,
                                    const std::function<void()>& onLongWait) {
  System& s = *system_;
  const auto longWaitAt = Clock::now() + std::chrono::milliseconds(longWaitMs);
  bool reported = false;
  // Each pass ends with the lock of the file now of that name, or opens that file afresh; a
  // file replaced again and again ends the attempts.
  for (int pass = 0; pass < 100; ++pass) {
    if (interrupted && interrupted()) return Result::kInterrupted;
    if (s.file == INVALID_HANDLE_VALUE) {
      if (const Result opened = s.open(error_); opened != Result::kTaken) return opened;
    }
    DWORD error = 0;
    while (!lockNow(s.file, error)) {
      if (error != ERROR_LOCK_VIOLATION && error != ERROR_SHARING_VIOLATION) {
        error_ = "cannot lock " + s.path + " in the current folder (" + systemMessage(error) +
                 "); another Kavel started in this folder could cut this one's sound";
        return Result::kUnavailable;
      }
      if (interrupted && interrupted()) return Result::kInterrupted;
      if (!reported && Clock::now() >= longWaitAt) {
        reported = true;
        if (onLongWait) onLongWait();
      }
      Sleep(kInterruptionPollMs);
    }
    if (stillNamed(s.file, s.path)) return Result::kTaken;
    // Removed or replaced while this process held it: another Kavel may lock the new file, so
    // the turn is that file's.
    OVERLAPPED at{};
    UnlockFileEx(s.file, 0, 1, 0, &at);
    s.close();
  }
  error_ = s.path +
           " is replaced again and again in the current folder; Kavel cannot take "
           "its turn: stop what replaces it";
  return Result::kUnavailable;
}

// Windows tells no holder of a byte-range lock.
std::string FolderLock::holder() const { return ""; }

void FolderLock::give() {
  if (system_->file == INVALID_HANDLE_VALUE) return;
  OVERLAPPED at{};
  UnlockFileEx(system_->file, 0, 1, 0, &at);
}

}  // namespace platform
