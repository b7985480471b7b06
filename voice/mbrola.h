// The C interface of the built-in synthesis library (libmbrola.so). Programs load the library at
// run time and resolve these names; this header documents what each entry guarantees.
//
// Every entry may be called at any time: before init_MBR, after a failed init_MBR and after
// close_MBR they report the error -43 ("no voice loaded") instead of failing. The entries are
// serialised by one lock; they are meant for one caller at a time. Nothing throws.
#pragma once

#include "mbrola_entries.h"  // the list of the 23 entries; the declarations below are checked
                             // against it where the library is built

#ifdef __cplusplus
extern "C" {
#endif

#define MBR_API __attribute__((visibility("default")))

// Error codes (lastError_MBR). 0 means no error.
enum {
  MBR_ERROR_FILE_NOT_FOUND = -40,   // the voice could not be found
  MBR_ERROR_NOT_A_VOICE = -41,      // the file is not a valid voice file
  MBR_ERROR_BAD_RENAME = -42,       // init_rename_MBR: a rename or clone list is malformed
  MBR_ERROR_NO_VOICE = -43,         // no voice is loaded (init_MBR not called, failed, or closed)
  MBR_ERROR_SYNTAX = -44,           // a phoneme line is malformed; that line alone was skipped
  MBR_ERROR_UNKNOWN_PHONEME = -45,  // a symbol is not in the voice; its duration became silence
  MBR_ERROR_LINE_TOO_LONG = -46,    // a line passed the line cap; it was dropped
  MBR_ERROR_QUEUE_FULL = -47,       // too much input waits unread; the text was dropped
  MBR_ERROR_BAD_ARGUMENT = -48,     // a null buffer, a negative count, an unknown audio type...
  MBR_ERROR_RESAMPLER = -49,        // the resampler could not be set up for the requested rate
  MBR_ERROR_OUT_OF_MEMORY = -50,
};

// Audio types of readtype_MBR.
enum {
  MBR_AUDIO_LIN16 = 0,  // 16-bit signed, host byte order
  MBR_AUDIO_LIN8 = 1,   // 8-bit unsigned, 128 = silence (the WAV convention)
  MBR_AUDIO_ULAW = 2,   // G.711 mu-law
  MBR_AUDIO_ALAW = 3,   // G.711 A-law
};

// Longest phoneme line write_MBR accepts, in bytes without its line feed.
#define MBR_MAX_LINE_BYTES 16384

// Loads a voice: a name ("fr3", looked up beside the library in voices/NAME/NAME.voice, then in
// ../../share/kavel/voices/NAME/ relative to the library's folder) or a path to a .voice file or
// to a folder holding NAME.voice. 0 on success, -40 or -41 on failure (see lastErrorStr_MBR).
// A voice already loaded is closed first.
MBR_API int init_MBR(char* databaseName);
// init_MBR plus symbol mappings, each a space-separated list of pairs "voiceSymbol inputSymbol":
// a rename makes inputSymbol play voiceSymbol and retires voiceSymbol; a clone adds inputSymbol
// and keeps voiceSymbol. Either list may be null. -42 on a malformed list.
MBR_API int init_rename_MBR(char* databaseName, char* renames, char* clones);
// Appends phoneme-file text. Returns the number of characters taken (all of them), 0 when the
// text was taken but the caller should drain samples before writing more, or a negative error
// when a line of this text was refused (the other lines were taken).
MBR_API int write_MBR(char* text);
// Completes a pending partial line, then ends the utterance: everything written may be
// synthesized. Returns 1, or 0 without a voice.
MBR_API int flush_MBR(void);
// Places at most `count` samples of `audioType` in `buffer`; the count placed, 0 when none is
// available now, or a negative error (which does not stick).
MBR_API int readtype_MBR(void* buffer, int count, int audioType);
MBR_API int read_MBR(short* buffer, int count);
// Drops pending input and unread samples, keeps the voice. 1 on success.
MBR_API int reset_MBR(void);
// Releases the voice and all state. init_MBR may be called again.
MBR_API void close_MBR(void);

MBR_API int lastError_MBR(void);
// Copies the last error's text, truncated to fit and always terminated; returns the number of
// characters copied. With a null buffer or size <= 0, returns the size the whole text needs.
MBR_API int lastErrorStr_MBR(char* buffer, int size);
MBR_API void resetError_MBR(void);
// With `on`, unknown phonemes are still rendered as silence but not reported.
MBR_API void setNoError_MBR(int on);
MBR_API int getNoError_MBR(void);
// The output rate in Hz (8000 to 96000); the voice's own rate until set. Samples already
// synthesized keep their rate. init_MBR sets the voice's rate again.
MBR_API void setFreq_MBR(int rate);
MBR_API int getFreq_MBR(void);
// Output gain, 1.0 by default; 0 to 16. Loud results are limited, never wrapped.
MBR_API void setVolumeRatio_MBR(float ratio);
MBR_API float getVolumeRatio_MBR(void);
// Copies the engine's version text (truncated, terminated); returns the characters copied, or
// with a null buffer the size needed.
MBR_API int getVersion_MBR(char* buffer, int size);
// The voice's index-th information text: 0 name, 1 language, 2 gender, 3 rate in Hz,
// 4 phoneme inventory (space-separated), 5 description. Returns the characters copied; with a
// null buffer the size needed (terminator included); negative past the last index or without
// a voice.
MBR_API int getDatabaseInfo_MBR(char* buffer, int size, int index);

// Phone objects: a symbol, a duration in milliseconds and pitch points (position in percent of
// the duration, frequency in Hz), owned by the caller until handed to the engine.
typedef struct Phone Phone;
// A new phone, or null (with the error set) for a null or over-long name or a negative or
// non-finite length. The name "#" makes a flush.
MBR_API Phone* init_Phone(char* name, float lengthMs);
// Removes the phone's pitch points; keeps its name and length.
MBR_API void reset_Phone(Phone* phone);
MBR_API void close_Phone(Phone* phone);
// Adds a pitch point; sets MBR_ERROR_BAD_ARGUMENT for a null phone, a non-finite value, or more
// than 1024 points. Positions are clamped to 0..100.
MBR_API void appendf0_Phone(Phone* phone, float positionPercent, float frequencyHz);

// A parser hands the engine phones without text. Once set, each readtype_MBR first asks
// `nextPhone` for phones until it returns null; the engine takes ownership of every phone
// returned (and closes it). The structure must outlive its use; setParser_MBR(NULL) goes back to
// text only. Without a voice, the call sets MBR_ERROR_NO_VOICE. `nextPhone` runs without the
// engine's lock and may call the phone entries and the error entries (lastError_MBR...), which
// never take it.
typedef struct PhoneParser {
  Phone* (*nextPhone)(void* userData);
  void* userData;
} PhoneParser;
MBR_API void setParser_MBR(void* parser);

#ifdef __cplusplus
}
#endif
