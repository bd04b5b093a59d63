#include "ui/message_box.h"

namespace talvox::ui {

namespace {

thread_local HHOOK tHook = nullptr;
thread_local const wchar_t* tCaption = nullptr;
thread_local HWND* tShown = nullptr;

void WidenForCaption(HWND box) {
  RECT window;
  GetWindowRect(box, &window);
  const int needed = CaptionWidth(box, tCaption);
  const int width = window.right - window.left;
  if (needed <= width) return;
  const int grow = needed - width;
  // Keep the box centred where the system put it, and its button centred.
  SetWindowPos(box, nullptr, window.left - grow / 2, window.top, needed,
               window.bottom - window.top, SWP_NOZORDER | SWP_NOACTIVATE);
  for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t className[16] = {};
    GetClassNameW(child, className, 16);
    if (lstrcmpiW(className, L"Button") != 0) continue;
    RECT rect;
    GetWindowRect(child, &rect);
    MapWindowPoints(nullptr, box, reinterpret_cast<POINT*>(&rect), 2);
    SetWindowPos(child, nullptr, rect.left + grow / 2, rect.top, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

LRESULT CALLBACK CbtProc(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_ACTIVATE && tCaption != nullptr) {
    HWND window = reinterpret_cast<HWND>(wParam);
    wchar_t className[16] = {};
    GetClassNameW(window, className, 16);
    if (lstrcmpW(className, L"#32770") == 0) {
      WidenForCaption(window);
      tCaption = nullptr;  // the box is activated again when it regains focus
      if (tShown != nullptr) *tShown = window;
      tShown = nullptr;
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

}  // namespace

int CaptionWidth(HWND window, const wchar_t* caption) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
  HFONT font = CreateFontIndirectW(&metrics.lfCaptionFont);
  HDC dc = GetDC(window);
  HGDIOBJ old = SelectObject(dc, font);
  SIZE text{};
  GetTextExtentPoint32W(dc, caption, lstrlenW(caption), &text);
  SelectObject(dc, old);
  ReleaseDC(window, dc);
  DeleteObject(font);
  const int frame = GetSystemMetrics(SM_CXFIXEDFRAME) + GetSystemMetrics(SM_CXEDGE);
  return text.cx + GetSystemMetrics(SM_CXSMICON) + metrics.iCaptionWidth + 2 * frame +
         4 * GetSystemMetrics(SM_CXEDGE);
}

int ShowMessageBox(HWND owner, const wchar_t* text, const wchar_t* caption, UINT type,
                   HWND* shown) {
  // Boxes can nest (a job's result over the "检测" box): each keeps its own hook.
  HHOOK previousHook = tHook;
  const wchar_t* previousCaption = tCaption;
  HWND* previousShown = tShown;
  tCaption = caption;
  tShown = shown;
  if (shown != nullptr) *shown = nullptr;
  tHook = SetWindowsHookExW(WH_CBT, CbtProc, nullptr, GetCurrentThreadId());
  const int result = MessageBoxW(owner, text, caption, type);
  if (tHook != nullptr) UnhookWindowsHookEx(tHook);
  tHook = previousHook;
  tCaption = previousCaption;
  tShown = previousShown;
  if (shown != nullptr) *shown = nullptr;
  return result;
}

}  // namespace talvox::ui
