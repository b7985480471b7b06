#include "platform/event_loop.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/main_loop.h"
#include "platform/window_system.h"
#include "platform/windows/main_dialog.h"

namespace platform {
namespace {

using main_loop::LoopState;
using main_loop::quitCode;
using main_loop::requestQuit;
using main_loop::runPendingTasks;
using main_loop::setLoopState;

constexpr const char* kWakeWindowClass = "KavelMainLoop";
constexpr UINT kWakeMessage = WM_APP + 1;

// A message-only window of the main thread stands for the wake-up channel. Messages posted to a
// window, unlike those posted to a thread, are also dispatched by the modal loops of message boxes,
// so a task or a quit request handed in while a box is up is not lost.
std::atomic<HWND> wakeWindow{nullptr};
std::atomic<bool> wakePosted{false};  // one wake-up message in the queue is enough

LRESULT CALLBACK wakeWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != kWakeMessage) return DefWindowProcA(window, message, wParam, lParam);
  wakePosted = false;
  runPendingTasks();
  // The quit request ends the main loop and, before it, any modal loop of a box the main thread
  // is waiting on: those loops end on the quit message and post it again for the next one out.
  if (quitRequested()) PostQuitMessage(quitCode());
  return 0;
}

void ensureWakeWindow() {
  static std::once_flag once;
  std::call_once(once, [] {
    const HINSTANCE module = GetModuleHandleA(nullptr);
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = wakeWindowProc;
    windowClass.hInstance = module;
    windowClass.lpszClassName = kWakeWindowClass;
    RegisterClassA(&windowClass);
    wakeWindow = CreateWindowExA(0, kWakeWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 module, nullptr);
  });
}

// Ctrl+C, Ctrl+Break and the console's close, for a program attached to a console, run here on a
// thread of the system's: they post the quit request, as SIGINT and SIGTERM do elsewhere.
BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      requestQuit(0);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

namespace main_loop {

// The window belongs to the thread that makes it: prepareEventLoop makes it on the main thread
// before any other thread can ask for it.
void ensureWakeUp() {
  if (onMainThread()) ensureWakeWindow();
}

void wakeMainLoop() {
  // On the main thread the quit request is the system's own quit message, posted at once.
  if (onMainThread() && quitRequested()) {
    PostQuitMessage(quitCode());
    return;
  }
  const HWND window = wakeWindow.load();
  if (window == nullptr || wakePosted.exchange(true)) return;
  if (!PostMessageA(window, kWakeMessage, 0, 0)) wakePosted = false;
}

}  // namespace main_loop

void prepareEventLoop() {
  ensureWakeWindow();
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

int runEventLoop() {
  ensureWakeWindow();
  setLoopState(LoopState::kRunning);
  runPendingTasks();
  if (quitRequested()) PostQuitMessage(quitCode());
  MSG message;
  for (;;) {
    const BOOL got = GetMessageA(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) break;  // the quit message, or a loop that cannot wait any more
    if (mainWindowTakesMessage(message)) continue;
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  setLoopState(LoopState::kEnded);
  return quitCode();
}

}  // namespace platform
