#include "ui/dialog_base.h"

namespace talvox::ui {

INT_PTR CDialogBase::DoModal() {
  endRequested_ = false;
  result_ = -1;
  HWND hwnd = ::CreateDialogParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(templateId_),
                                   nullptr, &CDialogBase::StaticDialogProc,
                                   reinterpret_cast<LPARAM>(this));
  if (hwnd == nullptr) return -1;
  ::ShowWindow(hwnd, SW_SHOWNORMAL);

  bool quit = false;
  WPARAM quitCode = 0;
  MSG message;
  while (!endRequested_) {
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got <= 0) {  // WM_QUIT (or a failed wait, treated the same)
      quit = true;
      quitCode = got == 0 ? message.wParam : 0;
      OnQuitMessage();
      continue;
    }
    if (PreTranslateMessage(&message)) continue;
    if (::IsDialogMessageW(hwnd, &message)) continue;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  DestroyWindow();
  if (quit) ::PostQuitMessage(static_cast<int>(quitCode));
  return result_;
}

void CDialogBase::EndDialog(INT_PTR result) {
  result_ = result;
  endRequested_ = true;
  // Wakes the loop should this come from outside a dispatched message.
  ::PostMessageW(hwnd_, WM_NULL, 0, 0);
}

void CDialogBase::DestroyWindow() {
  if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
}

INT_PTR CALLBACK CDialogBase::StaticDialogProc(HWND hwnd, UINT message, WPARAM wParam,
                                               LPARAM lParam) {
  CDialogBase* self;
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<CDialogBase*>(lParam);
    self->hwnd_ = hwnd;
    ::SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
  } else {
    self = reinterpret_cast<CDialogBase*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
  }
  if (self == nullptr) return FALSE;
  const INT_PTR handled = self->DialogProc(message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    ::SetWindowLongPtrW(hwnd, DWLP_USER, 0);
    self->hwnd_ = nullptr;
  }
  return handled;
}

INT_PTR CDialogBase::DialogProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    DoDataExchange();
    return OnInitDialog();
  }
  LRESULT result = 0;
  if (OnMessage(message, wParam, lParam, &result)) {
    // A dialog procedure answers WM_QUERYDRAGICON with its return value
    // itself, every other message through DWLP_MSGRESULT.
    if (message == WM_QUERYDRAGICON) return static_cast<INT_PTR>(result);
    ::SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, result);
    return TRUE;
  }
  if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
    if (LOWORD(wParam) == IDOK) {
      OnOK();
      return TRUE;
    }
    if (LOWORD(wParam) == IDCANCEL) {
      OnCancel();
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace talvox::ui
