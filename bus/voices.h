// The voices Kavel speaks with: one for phoneme messages (-base at start-up) and one for each
// language of text. The synthesis library holds one voice at a time, so the voice of each message
// is loaded, when it is not the one held, as the message begins: on the delivery thread, never
// on the bus's I/O thread. A voice asked for on the bus is checked as a name at once, and as a
// voice at its first use; one that cannot be loaded is refused and the voice in use is kept.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

enum class VoiceUse { kPhonemes, kFrench, kEnglish };

// The longest voice name taken from the bus, in bytes.
inline constexpr size_t kMaxVoiceNameLength = 255;

// Why `name` cannot name a voice asked for on the bus, or "" when it can: a voice is named as a
// folder of the installed voices is (letters, digits, '-', '_' and '.', not first), so that no
// name can reach outside them; paths are for the command line.
std::string voiceNameRefusal(std::string_view name);

// The library that holds the voice; used on the delivery thread only.
class VoiceLoader {
 public:
  virtual ~VoiceLoader() = default;
  // The voice held now, "" when none.
  virtual std::string loaded() const = 0;
  // Releases the voice held and loads `name`; false with the reason in `error`, none held then.
  virtual bool load(const std::string& name, std::string& error) = 0;
};

class Voices {
 public:
  // The voices at start-up: `base` (-base, already initialised; `baseLoaded` tells whether that
  // worked) speaks phoneme messages; `french` and `english` (-voice:fr, -voice:en) speak text,
  // and when one is "" its language takes `base` if `base` speaks it (us1, us2, us1-formant
  // speak English; every other voice French), otherwise fr3 or us1.
  void start(const std::string& base, bool baseLoaded, const std::string& french,
             const std::string& english);

  // Handles "Voice=NAME", "Voice:fr=NAME" or "Voice:en=NAME" (the text after "Kavel "): the
  // messages that begin after it are spoken with that voice. Returns why it is refused ("" when
  // it is taken); the voice in use is then kept. Any thread; never blocks on speech.
  std::string request(std::string_view command);

  // The voice named now for `use`.
  std::string name(VoiceUse use) const;

  // The voice to speak a message of `use` with, made the library's voice: the one named for
  // `use` when it loads; otherwise the voice that `use` last spoke with, or for a language that
  // never spoke, the phoneme messages' voice, which is then named for `use` from now on. "" when
  // none loads: the message is not spoken. `refusal` says what could not be loaded and what
  // speaks instead ("" when nothing failed). Delivery thread only.
  std::string choose(VoiceUse use, VoiceLoader& library, std::string& refusal);

 private:
  struct Slot {
    std::string name;     // the voice named for this use
    std::string spoken;   // the last voice that loaded for it, "" before any
    bool failed = false;  // `name` failed to load and nothing stands in: not tried again
  };
  Slot& slot(VoiceUse use) { return slots_[static_cast<size_t>(use)]; }
  const Slot& slot(VoiceUse use) const { return slots_[static_cast<size_t>(use)]; }

  mutable std::mutex mutex_;
  Slot slots_[3];
};

// "phoneme messages", "French" or "English", for messages to the user.
const char* voiceUseName(VoiceUse use);
