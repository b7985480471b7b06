#define PCRE2_CODE_UNIT_WIDTH 8
#include "expression.h"

#include <pcre2.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace ivy {

namespace {

// Every allocation PCRE2 makes for one expression goes through this counter, so that what the
// expression holds is known exactly.
struct MemoryCount {
  size_t bytes = 0;
};

constexpr size_t kHeader = alignof(std::max_align_t);

void* countedMalloc(PCRE2_SIZE size, void* data) {
  auto* count = static_cast<MemoryCount*>(data);
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<size_t*>(block) = size;
  count->bytes += size;
  return block + kHeader;
}

void countedFree(void* pointer, void* data) {
  if (pointer == nullptr) return;
  auto* block = static_cast<unsigned char*>(pointer) - kHeader;
  static_cast<MemoryCount*>(data)->bytes -= *reinterpret_cast<size_t*>(block);
  std::free(block);
}

unsigned heapLimitFor(size_t textBytes) {
  size_t kib = kMinHeapLimitKiB * std::max<size_t>(1, textBytes >> 16);
  return static_cast<unsigned>(std::min<size_t>(kib, kMaxHeapLimitKiB));
}

std::string errorText(int code) {
  PCRE2_UCHAR message[256];
  if (pcre2_get_error_message(code, message, sizeof message) < 0)
    return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(message);
}

bool isLimit(int code) {
  return code == PCRE2_ERROR_MATCHLIMIT || code == PCRE2_ERROR_DEPTHLIMIT ||
         code == PCRE2_ERROR_HEAPLIMIT || code == PCRE2_ERROR_JIT_STACKLIMIT ||
         code == PCRE2_ERROR_NOMEMORY;
}

}  // namespace

struct Expression::Handles {
  MemoryCount memory;
  pcre2_general_context* general = nullptr;
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_match_data* data = nullptr;  // JIT only: the interpreter's is made for each match
  size_t jitBytes = 0;

  ~Handles() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_code_free(code);
    pcre2_general_context_free(general);
  }
};

std::unique_ptr<Expression> Expression::compile(std::string_view source, size_t& errorOffset,
                                                std::string& errorMessage) {
  auto handles = std::make_unique<Handles>();
  handles->general = pcre2_general_context_create(countedMalloc, countedFree, &handles->memory);
  pcre2_compile_context* compileContext = pcre2_compile_context_create(handles->general);
  int errorCode = 0;
  PCRE2_SIZE offset = 0;
  // Otherwise default options: case-sensitive, byte mode, '.' stops at a line feed, search
  // anywhere. PCRE2_NEVER_UTF keeps byte mode even against an inline (*UTF).
  handles->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                PCRE2_NEVER_UTF, &errorCode, &offset, compileContext);
  pcre2_compile_context_free(compileContext);
  if (handles->code == nullptr) {
    errorOffset = offset;
    errorMessage = errorText(errorCode);
    return nullptr;
  }
  // A pattern that the JIT does not take ((*NO_JIT), too large, ...) compiles to no JIT code
  // while the call still succeeds: only code that exists is used.
  if (pcre2_jit_compile(handles->code, PCRE2_JIT_COMPLETE) == 0)
    pcre2_pattern_info(handles->code, PCRE2_INFO_JITSIZE, &handles->jitBytes);
  handles->context = pcre2_match_context_create(handles->general);
  pcre2_set_match_limit(handles->context, kMatchLimit);
  pcre2_set_depth_limit(handles->context, kDepthLimit);
  if (handles->jitBytes > 0)
    handles->data = pcre2_match_data_create_from_pattern(handles->code, handles->general);
  if (handles->context == nullptr || (handles->jitBytes > 0 && handles->data == nullptr)) {
    errorOffset = 0;
    errorMessage = errorText(PCRE2_ERROR_NOMEMORY);
    return nullptr;
  }
  uint32_t groups = 0;
  pcre2_pattern_info(handles->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  return std::unique_ptr<Expression>(
      new Expression(source, handles.release(), static_cast<int>(groups)));
}

Expression::Expression(std::string_view source, Handles* handles, int groupCount)
    : source_(source), handles_(handles), groupCount_(groupCount) {}

Expression::~Expression() { delete handles_; }

bool Expression::jitCompiled() const { return handles_->jitBytes > 0; }

size_t Expression::heldBytes() const { return handles_->memory.bytes + handles_->jitBytes; }

MatchResult Expression::match(std::string_view text) {
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  pcre2_match_data* data = handles_->data;
  int rc;
  if (data != nullptr) {
    rc = pcre2_jit_match(handles_->code, subject, text.size(), 0, 0, data, handles_->context);
  } else {
    // The interpreter keeps its backtracking frames in the match block: one made for this match
    // and freed after it gives them back at once.
    data = pcre2_match_data_create_from_pattern(handles_->code, handles_->general);
    if (data == nullptr) return failure_ = errorText(PCRE2_ERROR_NOMEMORY), MatchResult::kLimitHit;
    pcre2_set_heap_limit(handles_->context, heapLimitFor(text.size()));
    rc = pcre2_match(handles_->code, subject, text.size(), 0, 0, data, handles_->context);
  }
  MatchResult result = MatchResult::kMatch;
  if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) {
    result = MatchResult::kNoMatch;
  } else if (rc < 0) {
    failure_ = errorText(rc);
    result = isLimit(rc) ? MatchResult::kLimitHit : MatchResult::kFailed;
  } else {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    groups_.clear();
    for (int i = 1; i <= groupCount_; ++i) {
      PCRE2_SIZE begin = ovector[2 * i];
      PCRE2_SIZE end = ovector[2 * i + 1];
      // Groups past the match's highest set one, and unset ones, are PCRE2_UNSET.
      if (i >= rc || begin == PCRE2_UNSET || end < begin)
        groups_.emplace_back();
      else
        groups_.emplace_back(text.data() + begin, end - begin);
    }
  }
  if (data != handles_->data) pcre2_match_data_free(data);
  return result;
}

namespace {

std::chrono::nanoseconds threadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

MatchBudget::MatchBudget(std::chrono::nanoseconds allowance)
    : allowance_(allowance), wallStart_(std::chrono::steady_clock::now()) {}

bool MatchBudget::spent() {
  // The thread's CPU time never runs ahead of the wall clock, and the CPU clock (a system call)
  // is read only from the moment the work takes long enough to matter: what ran before that
  // moment counts in wall time.
  auto wall = std::chrono::steady_clock::now() - wallStart_;
  if (wall <= kCpuClockFrom) return false;
  if (!cpuStarted_) {
    cpuStarted_ = true;
    cpuStart_ = threadCpuTime();
    wallBeforeCpu_ = wall;
  }
  if (wall <= allowance_) return false;
  return wallBeforeCpu_ + (threadCpuTime() - cpuStart_) > allowance_;
}

}  // namespace ivy
