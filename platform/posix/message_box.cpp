/*
 * Shows a modal box with a text, an optional error icon and an OK button, and returns once it is
 * dismissed or a quit is requested. The text is measured first, since the window size and button
 * position derive from it. OK and the close command only hide the window; the event loop sees that
 * and ends, and the window is then destroyed.
 */
#include <FL/Fl.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/event_loop.h"
#include "platform/modal_box.h"

namespace platform {
namespace {

constexpr int kMargin = 14;
constexpr int kIconSize = 32;
constexpr int kButtonWidth = 80;
constexpr int kButtonHeight = 26;
constexpr int kMinimumWidth = 180;
constexpr int kMaximumTextWidth = 560;  // longer lines wrap
constexpr Fl_Font kTextFont = FL_HELVETICA;
constexpr Fl_Fontsize kTextSize = 14;

// The box's text, drawn as it is: no '@' symbols and no '&' mnemonics, tabs to 8-column stops.
class BoxText : public Fl_Widget {
 public:
  BoxText(int x, int y, int w, int h, const char* text) : Fl_Widget(x, y, w, h), text_(text) {}
  void draw() override {
    draw_box(FL_FLAT_BOX, color());
    fl_font(kTextFont, kTextSize);
    fl_color(FL_FOREGROUND_COLOR);
    fl_draw(text_.c_str(), x(), y(), w(), h(), FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP,
            nullptr, 0);
  }

 private:
  std::string text_;
};

// The error icon: a red disc with a white cross.
class ErrorIcon : public Fl_Widget {
 public:
  ErrorIcon(int x, int y) : Fl_Widget(x, y, kIconSize, kIconSize) {}
  void draw() override {
    draw_box(FL_FLAT_BOX, parent()->color());
    fl_color(fl_rgb_color(200, 30, 30));
    fl_pie(x(), y(), w(), h(), 0, 360);
    fl_color(FL_WHITE);
    fl_line_style(FL_SOLID | FL_CAP_ROUND, 4);
    // 32 / 3 gives 10, so the strokes run from 10 to 22 inside the disc.
    int inset = w() / 3;
    fl_line(x() + inset, y() + inset, x() + w() - inset, y() + h() - inset);
    fl_line(x() + w() - inset, y() + inset, x() + inset, y() + h() - inset);
    // The line style is shared drawing state, so the default is put back for later drawing.
    fl_line_style(0);
  }
};

// Zero width makes fl_measure keep long lines whole; a result above 560 is measured again with 560
// as the wrap limit, for the wrapped height. The font must match the one draw() sets.
void measureText(const char* text, int& width, int& height) {
  fl_font(kTextFont, kTextSize);
  width = 0;
  height = 0;
  fl_measure(text, width, height, 0);
  if (width > kMaximumTextWidth) {
    width = kMaximumTextWidth;
    height = 0;
    fl_measure(text, width, height, 0);
  }
}

// Serves both callbacks: the window is its own target, the button looks up its window.
void hideWindow(Fl_Widget* widget, void*) {
  Fl_Window* window = widget->as_window() ? widget->as_window() : widget->window();
  window->hide();
}

}  // namespace

void runModalBox(const char* caption, const char* text, BoxIcon icon) {
  int textWidth, textHeight;
  measureText(text, textWidth, textHeight);
  int iconWidth = icon == BoxIcon::kError ? kIconSize + kMargin : 0;
  // With the icon, a text 200 wide gives 14 + 46 + 200 + 14 = 274; one 50 wide gives 124, raised
  // to 180.
  int width = std::max(kMinimumWidth, kMargin + iconWidth + textWidth + kMargin);
  int bodyHeight = std::max(textHeight, icon == BoxIcon::kError ? kIconSize : 0);
  int height = kMargin + bodyHeight + kMargin + kButtonHeight + kMargin;

  auto box = std::make_unique<Fl_Window>(width, height);
  box->copy_label(caption);
  // Until end(), new widgets become children of the box, which deletes them.
  if (icon == BoxIcon::kError) new ErrorIcon(kMargin, kMargin);
  new BoxText(kMargin + iconWidth, kMargin, textWidth, std::max(textHeight, 1), text);
  auto* ok = new Fl_Return_Button((width - kButtonWidth) / 2, height - kMargin - kButtonHeight,
                                  kButtonWidth, kButtonHeight, "OK");
  ok->callback(hideWindow);
  box->end();
  box->callback(hideWindow);  // the close command and Escape dismiss it, as OK does
  box->set_modal();
  box->position((Fl::w() - width) / 2, (Fl::h() - height) / 2);
  box->show();
  while (box->shown() && !quitRequested()) Fl::wait();
}

}  // namespace platform
