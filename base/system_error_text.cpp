#include "base/system_error_text.h"

#include <cerrno>
#include <cstring>

namespace talvox {
namespace {

struct Reason {
  long code;
  const char* text;
};

// The errors a user of this tool meets: files and folders, permissions,
// sockets of the served cards, devices that go away.
const Reason kErrnoReasons[] = {
    {ENOENT, "没有那个文件或目录"},
    {EACCES, "权限不够"},
    {EPERM, "不允许的操作"},
    {EISDIR, "是一个目录"},
    {ENOTDIR, "路径中有一项不是目录"},
    {EEXIST, "文件已存在"},
    {ENOTEMPTY, "目录不是空的"},
    {ENOSPC, "磁盘空间不足"},
    {EROFS, "文件系统是只读的"},
    {EIO, "输入/输出错误"},
    {EBUSY, "设备或资源忙"},
    {ENAMETOOLONG, "文件名太长"},
    {ELOOP, "符号链接层数过多"},
    {EMFILE, "打开的文件过多"},
    {ENFILE, "系统中打开的文件过多"},
    {EFBIG, "文件太大"},
    {EXDEV, "不能跨文件系统移动"},
    {ETXTBSY, "文件正被执行"},
    {ENOMEM, "内存不足"},
    {EINVAL, "参数无效"},
    {ENODEV, "没有这个设备"},
    {ENXIO, "没有这个设备或地址"},
    {EAGAIN, "资源暂时不可用"},
    {EINTR, "被信号中断"},
    {EPIPE, "管道的另一端已关闭"},
    {ETIMEDOUT, "连接超时"},
    {ECONNREFUSED, "连接被拒绝 (没有程序在监听)"},
    {ECONNRESET, "连接被对方重置"},
    {EADDRINUSE, "地址已被占用"},
};

// Win32 error codes (winerror.h) by number: the core includes no platform
// header.
const Reason kWin32Reasons[] = {
    {2, "系统找不到指定的文件"},
    {3, "系统找不到指定的路径"},
    {5, "拒绝访问"},
    {6, "句柄无效"},
    {8, "内存不足"},
    {14, "内存不足"},
    {15, "系统找不到指定的驱动器"},
    {19, "介质受写入保护"},
    {21, "设备未就绪"},
    {31, "连到系统上的设备没有发挥作用"},
    {32, "另一个程序正在使用此文件"},
    {33, "文件的一部分已被另一个程序锁定"},
    {80, "文件已存在"},
    {87, "参数错误"},
    {109, "管道已结束"},
    {112, "磁盘空间不足"},
    {121, "信号灯超时时间已到"},
    {123, "文件名、目录名或卷标语法不正确"},
    {183, "文件已存在"},
    {206, "文件名或扩展名太长"},
    {231, "所有的管道范例都在使用中"},
    {232, "管道正在被关闭"},
    {233, "管道的另一端上无任何进程"},
    {267, "目录名称无效"},
    {995, "由于线程退出或应用程序请求, 已中止 I/O 操作"},
    {1167, "设备没有连接"},
    {1224, "无法在用户映射区域打开的文件上执行请求的操作"},
    {1460, "操作超时"},
};

template <size_t N>
const char* Find(const Reason (&table)[N], long code) {
  for (const Reason& reason : table) {
    if (reason.code == code) return reason.text;
  }
  return nullptr;
}

}  // namespace

std::string ErrnoText(int error) {
  if (const char* text = Find(kErrnoReasons, error)) return text;
  return "系统错误 " + std::to_string(error) + " (" + std::strerror(error) + ")";
}

std::string Win32ErrorText(unsigned long code) {
  if (const char* text = Find(kWin32Reasons, static_cast<long>(code))) return text;
  return "系统错误 " + std::to_string(code);
}

std::string SystemErrorText(const std::error_code& error) {
#if defined(_WIN32)
  if (error.category() == std::system_category()) return Win32ErrorText(static_cast<unsigned long>(error.value()));
#endif
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return ErrnoText(error.value());
  }
  return error.message();
}

std::string SystemErrorRaw(const std::error_code& error) {
  const bool win32 =
#if defined(_WIN32)
      error.category() == std::system_category();
#else
      false;
#endif
  return std::string(win32 ? "Win32 " : "errno ") + std::to_string(error.value()) + ": " + error.message();
}

}  // namespace talvox
