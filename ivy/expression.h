// A subscription's regular expression: PCRE2, 8-bit, byte mode (not UTF-8), case-sensitive,
// unanchored search, '.' not matching a line feed; JIT-compiled where the JIT takes the pattern,
// matched by the interpreter otherwise, and always under match, depth and heap limits so that no
// expression can make a match run without bound.
//
// Memory: what an expression holds between matches is its compiled code (at most 64 KiB of
// pattern code, plus its JIT code: heldBytes() tells, and the caller bounds the sum per peer)
// and, when JIT-compiled, one small match block. The interpreter's
// backtracking frames, which can reach the heap limit, are released after each match: a peer's
// thousand expressions never pin a thousand heaps.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ivy {

// Limits of one match. Far above what any ordinary subscription needs on a 1 MiB text, far
// below what makes a send noticeably slow.
inline constexpr unsigned kMatchLimit = 1'000'000;
inline constexpr unsigned kDepthLimit = 10'000;
// The interpreter's backtracking frames may take this much for a text of up to 64 KiB, and
// proportionally more for a longer one, up to kMaxHeapLimitKiB: a short phoneme text never
// needs megabytes, even against an expression with thousands of groups (whose frames are large).
inline constexpr unsigned kMinHeapLimitKiB = 1024;
inline constexpr unsigned kMaxHeapLimitKiB = 16 * 1024;
enum class MatchResult {
  kNoMatch,
  kMatch,
  kLimitHit,  // a match, depth, heap or JIT stack limit cut the search short
  kFailed,    // another error of the matcher; failure() says which
};

class Expression {
 public:
  // Compiles `source`. On failure returns null and fills `errorOffset` and `errorMessage` (the
  // compiler's own wording).
  static std::unique_ptr<Expression> compile(std::string_view source, size_t& errorOffset,
                                             std::string& errorMessage);
  ~Expression();
  Expression(const Expression&) = delete;
  Expression& operator=(const Expression&) = delete;

  // Searches `text`. On kMatch, groups() holds one entry per capturing group of the expression
  // (an empty view for a group that did not take part), borrowed from `text`, until the next
  // match. Not safe to call from two threads at once on one object.
  MatchResult match(std::string_view text);
  const std::vector<std::string_view>& groups() const { return groups_; }
  // After kFailed: the matcher's message.
  const std::string& failure() const { return failure_; }

  const std::string& source() const { return source_; }
  int groupCount() const { return groupCount_; }
  bool jitCompiled() const;
  // Bytes the expression holds between matches: compiled code, JIT code, match block.
  size_t heldBytes() const;

 private:
  struct Handles;
  Expression(std::string_view source, Handles* handles, int groupCount);
  std::string source_;
  Handles* handles_;
  int groupCount_;
  std::vector<std::string_view> groups_;
  std::string failure_;
};

// The matching work one peer's expressions may do on one text, counted in the sending thread's
// CPU time (what the machine's load does not inflate). Past it the peer's other expressions are
// not tried on that text, so that one peer cannot hold every text back for everyone.
inline constexpr std::chrono::milliseconds kMatchTimePerText{50};

class MatchBudget {
 public:
  explicit MatchBudget(std::chrono::nanoseconds allowance = kMatchTimePerText);
  // True once the work since construction exceeds the allowance. Costs a read of the wall
  // clock while the work stays under a millisecond.
  bool spent();

 private:
  static constexpr std::chrono::milliseconds kCpuClockFrom{1};
  std::chrono::nanoseconds allowance_;
  std::chrono::steady_clock::time_point wallStart_;
  bool cpuStarted_ = false;
  std::chrono::nanoseconds cpuStart_{};
  std::chrono::nanoseconds wallBeforeCpu_{};
};

}  // namespace ivy
