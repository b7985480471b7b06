// Modal message boxes, the stand-in for the platform's MessageBox.
#pragma once

namespace platform {

enum class BoxIcon { kNone, kError };

// Shows a modal box with `caption`, `text` and an OK button alone, with the error icon when
// `icon` is kError, and returns once it has been dismissed (OK, Enter, Escape or the window's
// close command) or a quit request has been posted. Every box first writes one line
// "caption: text" to stderr (line breaks and tabs in the text shown as spaces), so that what a
// box said is never lost. Without a display only that line is written, and the call returns.
// May be called from any thread: a box asked for on another thread is shown by the main thread
// once its event loop runs, while the asking thread waits for it to be dismissed; once the loop
// has ended, such a call returns after writing its line.
void showMessageBox(const char* caption, const char* text, BoxIcon icon);

// The same box, shown by the main thread once its loop runs, but returns at once, from any thread:
// for boxes raised while handling bus messages, which must go on being handled while the box is
// up. While a box with the same caption and text is queued or open, another is not stacked on it
// (its stderr line is still written). Without a display only the line is written.
void postMessageBox(const char* caption, const char* text, BoxIcon icon);

// The help box: with a display, the same as showMessageBox with no icon. Without a display the
// text itself goes to stdout, exactly, followed by a line break, and nothing to stderr, since it
// is the program's answer to what the user asked for and not a report of a problem.
void showHelpBox(const char* caption, const char* text);

}  // namespace platform
