// The dialog's message boxes: the system's MessageBox, widened when its
// caption would not fit. Wine sizes a box by its text and buttons alone, so
// that a short text under the long caption "USB声卡客户端升级工具" loses the
// caption's end at higher DPI.
#pragma once

#include <windows.h>

namespace talvox::ui {

// `shown`, when given, holds the box's window while it is up (null before
// and after), so that the owner can close it from a handler that runs in
// the box's message loop.
int ShowMessageBox(HWND owner, const wchar_t* text, const wchar_t* caption, UINT type,
                   HWND* shown = nullptr);

// The width a top-level window needs for `caption` in its title bar: the
// text in the caption font, the small icon, the close button and the frames.
int CaptionWidth(HWND window, const wchar_t* caption);

}  // namespace talvox::ui
