// espeak-ng as a separate program: an argument vector, no shell, bounded time and output.
#include <cstdlib>

#include "platform/child_process.h"
#include "text/text_speech.h"

namespace text {

namespace {

// The first line of `text`, for a one-line report.
std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.size() > 200 ? line.substr(0, 200) : line;
}

// What to do when the program is not found.
#ifdef _WIN32
constexpr char kNotFoundAdvice[] =
    "not found on the PATH; install espeak-ng for Windows and add the folder of espeak-ng.exe to "
    "the PATH";
#else
constexpr char kNotFoundAdvice[] = "not found; install espeak-ng (scripts/install-deps)";
#endif

// What is handed to espeak-ng on its input at most.
constexpr size_t kMaxInputBytes = 16 * 1024;

// The non-empty lines of `text`, spaces and CR trimmed.
std::vector<std::string> clauseLines(const std::string& text) {
  std::vector<std::string> clauses;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    while (!line.empty() && line.front() == ' ') line.erase(0, 1);
    if (!line.empty()) clauses.push_back(line);
    start = end + 1;
  }
  return clauses;
}

}  // namespace

PhonemizerOptions defaultPhonemizerOptions() {
  PhonemizerOptions options;
  if (const char* program = std::getenv("KAVEL_ESPEAK"); program != nullptr && *program != '\0')
    options.program = program;
  return options;
}

std::vector<std::string> phonemize(std::string_view input, Language language,
                                   const PhonemizerOptions& options, std::string& error) {
  const std::string& program = options.program;
  // -q: no sound; --ipa with '/' between the symbols of a word; the text on standard input,
  // where each line is a clause of its own.
  const char* voice = language == Language::kFrench ? "fr" : "en-us";
  if (input.size() >= kMaxInputBytes) {
    error = "the text for espeak-ng has " + std::to_string(input.size()) + " bytes; at most " +
            std::to_string(kMaxInputBytes - 1) + " are handed over";
    return {};
  }
  const platform::ChildResult run = platform::runChild(
      {program, "-q", "--ipa", "--sep=/", "-v", voice, "--stdin"}, std::string(input) + "\n",
      {options.timeoutMs, options.maxOutputBytes}, options.interrupted);
  switch (run.outcome) {
    case platform::ChildOutcome::kNotStarted:
      error = "cannot run " + program + ": " + (run.notFound ? kNotFoundAdvice : run.startError);
      return {};
    case platform::ChildOutcome::kTimedOut:
      error =
          program + " took more than " + std::to_string(options.timeoutMs) + " ms and was stopped";
      return {};
    case platform::ChildOutcome::kTooMuchOutput:
      error = program + " wrote more than " + std::to_string(options.maxOutputBytes) +
              " bytes and was stopped";
      return {};
    case platform::ChildOutcome::kInterrupted:
      error = program + " was stopped: the message was cancelled";
      return {};
    case platform::ChildOutcome::kKilledBySignal:
      error = program + " was killed by a signal";
      break;
    case platform::ChildOutcome::kExited:
      if (run.exitStatus == 0) {
        std::vector<std::string> clauses = clauseLines(run.output);
        if (clauses.empty()) error = program + " gave no phonemes for this text";
        return clauses;
      }
      error = program + " failed with status " + std::to_string(run.exitStatus);
      break;
  }
  if (!run.errors.empty()) error += ": " + firstLine(run.errors);
  return {};
}

}  // namespace text
