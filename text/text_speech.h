// Text to phoneme lines for Kavel's voices.
//
// French or English text is checked, handed to Debian's espeak-ng (run as a separate program, for
// its grapheme-to-phoneme conversion only: numbers, abbreviations and punctuation as it reads
// them), its IPA symbols are mapped to the voice's own symbols through the voice's table, and our
// own prosody gives each phoneme its duration and the phrase its pitch contour. The result is the
// list of lines of a phoneme file ("SYMBOL DURATION [POSITION PITCH]...").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interruption.h"

namespace text {

enum class Language { kFrench, kEnglish };

// "fr" or "en".
const char* languageCode(Language language);
// Reads "fr" or "en"; false for anything else.
bool parseLanguage(std::string_view code, Language& language);
// The language a voice speaks when none is asked for: en for the US voices (us1, us2, us1-formant
// or a path to one of them), fr otherwise.
Language voiceLanguage(std::string_view voice);

// The longest text spoken, in bytes of UTF-8.
inline constexpr size_t kMaxTextBytes = 600;

// Why `input` cannot be spoken, in one line, or "" when it can: empty (or only spaces), longer than
// kMaxTextBytes, not valid UTF-8, or holding a control character (C0, DEL or C1, tab and line feed
// included). Nothing of a refused text is ever spoken.
std::string refusal(std::string_view input);

// How espeak-ng is run. The program is looked up on PATH unless it holds a slash; it gets its
// arguments as a vector (never a shell) and the text on standard input, and is killed, with
// every process it started, when it runs longer than `timeoutMs`, writes more than
// `maxOutputBytes`, or once `interrupted` returns true (a Stop for the message being prepared).
struct PhonemizerOptions {
  std::string program = "espeak-ng";
  int timeoutMs = 5000;
  size_t maxOutputBytes = 256 * 1024;
  platform::Interruption interrupted;
};

// The options above, with the program taken from $KAVEL_ESPEAK when it is set and not empty.
PhonemizerOptions defaultPhonemizerOptions();

// espeak-ng's IPA for `input`, one string per clause, or nothing and `error`. A blank line in
// `input` ends a clause (espeak-ng may cut the text into more clauses); the text reaches
// espeak-ng on its standard input, at most 16 KiB.
std::vector<std::string> phonemize(std::string_view input, Language language,
                                   const PhonemizerOptions& options, std::string& error);

// What a text became.
struct Speech {
  std::string error;                  // why nothing is spoken; empty when the rest holds the speech
  std::vector<std::string> lines;     // the phoneme file's lines, without line ends
  std::string symbols;                // the symbols alone, space-separated ("_" for inner pauses)
  std::vector<std::string> unmapped;  // "symbol 'x' in 'word'" for each symbol with no
                                      // counterpart in the voice; spoken as a short pause
  std::string table;                  // the name of the symbol table used (fr3 or us)
};

// The whole path: refusal(), phonemize(), the voice's table, the prosody.
Speech speak(std::string_view input, Language language, std::string_view voice,
             const PhonemizerOptions& options = defaultPhonemizerOptions());

// ---- the parts, for tests and tools ----

// One clause of espeak-ng's IPA (words separated by spaces, symbols by '/') mapped to the voice's
// symbols, with prosody, as phoneme lines, appended to `speech`; a pause follows unless it is the
// `last` clause or a kJoined one. `boundary` is how the clause ends: a statement's fall ('.', '!',
// or the end of the text), a continuation's rise (',', ';', ':'), a question's rise ('?'), or
// none (kJoined: a long stretch without punctuation cut by splitClauses, whose parts are said
// without a pause, a boundary tone or phrase-final lengthening between them).
enum class Boundary { kFinal, kContinuation, kQuestion, kJoined };
void appendClause(std::string_view ipa, Boundary boundary, bool last, Language language,
                  std::string_view voice, Speech& speech);

// The text cut into clauses at its punctuation (a run of . , ; : ! ? ending a word, closing
// quotes and brackets after it allowed; "3,5" is not cut), and inside a stretch without
// punctuation every kClauseWeight (a word weighs 1, and 1 more per digit, since espeak-ng reads
// digits as words), because espeak-ng drops the end of a clause that grows too long.
struct Clause {
  std::string text;
  Boundary boundary;
};
inline constexpr int kClauseWeight = 20;
std::vector<Clause> splitClauses(std::string_view input);

// The symbols of the table used for `voice` and `language`, and every voice symbol that some IPA
// symbol of that table reaches (allophone rules included).
std::vector<std::string> tableSymbols(std::string_view voice, Language language);
std::vector<std::string> reachableSymbols(std::string_view voice, Language language);

}  // namespace text
