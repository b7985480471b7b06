// Modal message boxes, the stand-in for the platform's MessageBox.
#pragma once

namespace platform {

enum class BoxIcon { kNone, kError };

// Shows a modal box with `caption`, `text` and an OK button alone, and returns once it has been
// dismissed. Every box also writes one line "caption: text" to stderr (line breaks in the text
// shown as spaces), so that what a box said is never lost. Without a display, or before the window
// system has been opened, only that line is written.
// May be called from any thread: a box asked for on another thread is shown by the main thread
// while the asking thread waits for it to be dismissed.
void showMessageBox(const char* caption, const char* text, BoxIcon icon);

}  // namespace platform
