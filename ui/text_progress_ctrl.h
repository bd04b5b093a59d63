// The progress bar that paints itself: the filled bar and the centred
// percentage, drawn off-screen in one piece so that it never flickers. The
// underlying progress bar window keeps position 0 of its own range; this class
// keeps the position, the range and the text.
#pragma once

#include <windows.h>

#include <string>

namespace talvox::ui {

// A device context that stands in for `target` while painting and puts its
// picture onto the target when destroyed. Drawing uses the target's logical
// coordinates.
class CMyMemDC {
 public:
  explicit CMyMemDC(HDC target);
  ~CMyMemDC();
  CMyMemDC(const CMyMemDC&) = delete;
  CMyMemDC& operator=(const CMyMemDC&) = delete;

  HDC GetSafeHdc() const { return dc_; }
  operator HDC() const { return dc_; }

 private:
  HDC dc_ = nullptr;          // the memory context, or the target when printing
  HBITMAP bitmap_ = nullptr;  // as large as rect_
  HGDIOBJ oldBitmap_ = nullptr;
  HDC target_;
  RECT rect_{};
  bool isMemDC_;
};

class CTextProgressCtrl {
 public:
  CTextProgressCtrl();
  ~CTextProgressCtrl();
  CTextProgressCtrl(const CTextProgressCtrl&) = delete;
  CTextProgressCtrl& operator=(const CTextProgressCtrl&) = delete;

  // Binds the object to a dialog's progress bar (subclasses its window).
  void SubclassDlgItem(HWND dialog, int id);
  HWND GetSafeHwnd() const { return hwnd_; }

  // Sets the position and returns the previous one; -1 without a window. Any
  // thread: the change (PBM_SETPOS) and the repaint it may need are carried
  // out on the window's thread before this returns.
  int SetPos(int pos);
  // On the window's thread.
  int GetPos() const { return pos_; }

  // The range, written directly by the dialog before each job.
  int upper = 100;
  int lower = 0;

 private:
  static LRESULT CALLBACK StaticWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  int ApplyPos(int pos);
  void OnPaint();

  HWND hwnd_ = nullptr;
  WNDPROC baseProc_ = nullptr;

  int pos_ = 0;
  std::wstring text_;
  bool showText_ = true;
  int lastBarWidth_ = -1;
  COLORREF barColour_;
  COLORREF backColour_;
  COLORREF textOnBackColour_;
  COLORREF textOnBarColour_;
};

}  // namespace talvox::ui
