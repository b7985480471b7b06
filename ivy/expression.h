// A subscription's regular expression: PCRE2, 8-bit, byte mode (not UTF-8), case-sensitive,
// unanchored search, '.' not matching a line feed; JIT-compiled where available, and matched
// under match, depth and heap limits so that no expression can make a match run without bound.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ivy {

// Limits of one match. Far above what any ordinary subscription needs on a 1 MiB text, far
// below what makes a send noticeably slow.
inline constexpr unsigned kMatchLimit = 1'000'000;
inline constexpr unsigned kDepthLimit = 10'000;
inline constexpr unsigned kHeapLimitKiB = 16 * 1024;

enum class MatchResult { kNoMatch, kMatch, kLimitHit };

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
  // match. Not safe to call from two threads at once on one object: the match data is its own.
  MatchResult match(std::string_view text);
  const std::vector<std::string_view>& groups() const { return groups_; }

  const std::string& source() const { return source_; }
  int groupCount() const { return groupCount_; }

 private:
  struct Handles;
  Expression(std::string_view source, Handles* handles, int groupCount);
  std::string source_;
  Handles* handles_;
  int groupCount_;
  std::vector<std::string_view> groups_;
};

}  // namespace ivy
