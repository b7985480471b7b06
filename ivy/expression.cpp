#define PCRE2_CODE_UNIT_WIDTH 8
#include "expression.h"

#include <pcre2.h>

namespace ivy {

struct Expression::Handles {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_match_data* data = nullptr;
  bool jit = false;
};

std::unique_ptr<Expression> Expression::compile(std::string_view source, size_t& errorOffset,
                                                std::string& errorMessage) {
  int errorCode = 0;
  PCRE2_SIZE offset = 0;
  // Otherwise default options: case-sensitive, byte mode, '.' stops at a line feed, search
  // anywhere. PCRE2_NEVER_UTF keeps byte mode even against an inline (*UTF).
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   PCRE2_NEVER_UTF, &errorCode, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    if (pcre2_get_error_message(errorCode, message, sizeof message) < 0) message[0] = 0;
    errorOffset = offset;
    errorMessage = reinterpret_cast<const char*>(message);
    return nullptr;
  }
  auto* handles = new Handles;
  handles->code = code;
  handles->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  handles->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(handles->context, kMatchLimit);
  pcre2_set_depth_limit(handles->context, kDepthLimit);
  pcre2_set_heap_limit(handles->context, kHeapLimitKiB);
  handles->data = pcre2_match_data_create_from_pattern(code, nullptr);
  uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  return std::unique_ptr<Expression>(new Expression(source, handles, static_cast<int>(groups)));
}

Expression::Expression(std::string_view source, Handles* handles, int groupCount)
    : source_(source), handles_(handles), groupCount_(groupCount) {}

Expression::~Expression() {
  pcre2_match_data_free(handles_->data);
  pcre2_match_context_free(handles_->context);
  pcre2_code_free(handles_->code);
  delete handles_;
}

MatchResult Expression::match(std::string_view text) {
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  int rc = handles_->jit ? pcre2_jit_match(handles_->code, subject, text.size(), 0, 0,
                                           handles_->data, handles_->context)
                         : pcre2_match(handles_->code, subject, text.size(), 0, 0, handles_->data,
                                       handles_->context);
  if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL) return MatchResult::kNoMatch;
  // Every other failure (match, depth or heap limit, JIT stack) means the search was cut short.
  if (rc < 0) return MatchResult::kLimitHit;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(handles_->data);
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
  return MatchResult::kMatch;
}

}  // namespace ivy
