#include "ui/text_progress_ctrl.h"

#include <commctrl.h>

#include <cstdio>

namespace talvox::ui {

namespace {
constexpr wchar_t kObjectProperty[] = L"TALVOX.CTextProgressCtrl";
}

// ---- CMyMemDC ---------------------------------------------------------------

CMyMemDC::CMyMemDC(HDC target) : target_(target) {
  // Printing draws straight onto the printer; a screen target is drawn off-screen.
  isMemDC_ = ::GetDeviceCaps(target, TECHNOLOGY) != DT_RASPRINTER;
  if (!isMemDC_) {
    dc_ = target;
    return;
  }
  ::GetClipBox(target, &rect_);
  dc_ = ::CreateCompatibleDC(target);
  bitmap_ = ::CreateCompatibleBitmap(target, rect_.right - rect_.left, rect_.bottom - rect_.top);
  oldBitmap_ = ::SelectObject(dc_, bitmap_);
  ::SetWindowOrgEx(dc_, rect_.left, rect_.top, nullptr);
}

CMyMemDC::~CMyMemDC() {
  if (!isMemDC_) return;  // the borrowed context is not ours to delete
  ::BitBlt(target_, rect_.left, rect_.top, rect_.right - rect_.left, rect_.bottom - rect_.top,
           dc_, rect_.left, rect_.top, SRCCOPY);
  if (oldBitmap_ != nullptr) ::SelectObject(dc_, oldBitmap_);
  ::DeleteObject(bitmap_);
  ::DeleteDC(dc_);
}

// ---- CTextProgressCtrl ------------------------------------------------------

CTextProgressCtrl::CTextProgressCtrl()
    : barColour_(::GetSysColor(COLOR_HIGHLIGHT)),
      backColour_(::GetSysColor(COLOR_WINDOW)),
      textOnBackColour_(::GetSysColor(COLOR_HIGHLIGHT)),
      textOnBarColour_(::GetSysColor(COLOR_WINDOW)) {}

CTextProgressCtrl::~CTextProgressCtrl() {
  if (hwnd_ != nullptr && ::IsWindow(hwnd_)) {
    ::SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(baseProc_));
    ::RemovePropW(hwnd_, kObjectProperty);
  }
}

void CTextProgressCtrl::SubclassDlgItem(HWND dialog, int id) {
  hwnd_ = ::GetDlgItem(dialog, id);
  if (hwnd_ == nullptr) return;
  ::SetPropW(hwnd_, kObjectProperty, this);
  baseProc_ = reinterpret_cast<WNDPROC>(::SetWindowLongPtrW(
      hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CTextProgressCtrl::StaticWindowProc)));
}

int CTextProgressCtrl::SetPos(int pos) {
  if (hwnd_ == nullptr || !::IsWindow(hwnd_)) return -1;
  // The position, the width and the paint that reads them all stay on the
  // window's thread: a call from the worker is carried out there, and waits.
  return static_cast<int>(::SendMessageW(hwnd_, PBM_SETPOS, static_cast<WPARAM>(pos), 0));
}

int CTextProgressCtrl::ApplyPos(int pos) {
  const int old = pos_;
  pos_ = pos;
  RECT client;
  ::GetClientRect(hwnd_, &client);
  const int width = static_cast<int>(static_cast<double>(pos_ - lower) / (upper - lower) *
                                     (client.right - client.left));
  if (width != lastBarWidth_) {
    lastBarWidth_ = width;
    ::RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  }
  return old;
}

LRESULT CALLBACK CTextProgressCtrl::StaticWindowProc(HWND hwnd, UINT message, WPARAM wParam,
                                                     LPARAM lParam) {
  auto* self = static_cast<CTextProgressCtrl*>(::GetPropW(hwnd, kObjectProperty));
  if (self == nullptr) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  if (message == WM_NCDESTROY) {
    WNDPROC base = self->baseProc_;
    ::SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(base));
    ::RemovePropW(hwnd, kObjectProperty);
    self->hwnd_ = nullptr;
    return ::CallWindowProcW(base, hwnd, message, wParam, lParam);
  }
  return self->WindowProc(message, wParam, lParam);
}

LRESULT CTextProgressCtrl::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_ERASEBKGND:
      return TRUE;  // the paint covers the whole client area
    case WM_PAINT:
      OnPaint();
      return 0;
    case PBM_SETPOS:  // SetPos; the underlying bar keeps its own position 0
      return ApplyPos(static_cast<int>(wParam));
    case WM_SIZE: {
      LRESULT result = ::CallWindowProcW(baseProc_, hwnd_, message, wParam, lParam);
      lastBarWidth_ = -1;
      return result;
    }
    case WM_SETTEXT: {
      LRESULT result = ::CallWindowProcW(baseProc_, hwnd_, message, wParam, lParam);
      const wchar_t* text = reinterpret_cast<const wchar_t*>(lParam);
      std::wstring value = text != nullptr ? text : L"";
      if (value != text_) {
        text_ = value;
        ::InvalidateRect(hwnd_, nullptr, TRUE);
      }
      return result;
    }
    case WM_GETTEXT: {
      wchar_t* buffer = reinterpret_cast<wchar_t*>(lParam);
      const size_t size = static_cast<size_t>(wParam);
      if (buffer == nullptr || size == 0) return 0;
      const size_t count = text_.size() < size - 1 ? text_.size() : size - 1;
      text_.copy(buffer, count);
      buffer[count] = L'\0';
      return static_cast<LRESULT>(count);
    }
    default:
      return ::CallWindowProcW(baseProc_, hwnd_, message, wParam, lParam);
  }
}

void CTextProgressCtrl::OnPaint() {
  PAINTSTRUCT paint;
  HDC paintDc = ::BeginPaint(hwnd_, &paint);
  if (lower < upper) {
    const double fraction = static_cast<double>(pos_ - lower) / (upper - lower);
    {
      CMyMemDC dc(paintDc);
      RECT client;
      ::GetClientRect(hwnd_, &client);
      RECT filled = client;
      filled.right = client.left + static_cast<int>((client.right - client.left) * fraction);
      RECT unfilled = client;
      unfilled.left = filled.right;

      auto fill = [&](const RECT& rect, COLORREF colour) {
        HBRUSH brush = ::CreateSolidBrush(colour);
        ::FillRect(dc, &rect, brush);
        ::DeleteObject(brush);
      };
      fill(filled, barColour_);
      fill(unfilled, backColour_);

      if (showText_) {
        std::wstring text = text_;
        if (text.empty()) {
          wchar_t percent[32];
          std::swprintf(percent, 32, L"%d%%", static_cast<int>(fraction * 100.0));
          text = percent;
        }
        ::SetBkMode(dc, TRANSPARENT);
        // One string whose characters change colour where the bar's edge
        // crosses them: drawn twice, clipped to each side. Clip regions are in
        // device units of the memory context, whose origin is moved.
        POINT origin;
        ::GetWindowOrgEx(dc, &origin);
        auto draw = [&](const RECT& part, COLORREF colour) {
          HRGN region = ::CreateRectRgn(part.left - origin.x, part.top - origin.y,
                                        part.right - origin.x, part.bottom - origin.y);
          ::SelectClipRgn(dc, region);
          ::SetTextColor(dc, colour);
          RECT whole = client;
          ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &whole,
                      DT_CENTER | DT_VCENTER | DT_SINGLELINE);
          ::SelectClipRgn(dc, nullptr);
          ::DeleteObject(region);
        };
        draw(filled, textOnBarColour_);
        draw(unfilled, textOnBackColour_);
      }
    }
  }
  ::EndPaint(hwnd_, &paint);
}

}  // namespace talvox::ui
