// The dialog program's texts, UTF-8, in one place: the resource script builds
// its string table and version record from them, the program takes the ones
// that are not resources from here (as wide strings: L"" TALVOX_TEXT_...).
// Only preprocessor definitions, so that the resource compiler can read it.
#pragma once

// String table (res/resource.h gives the ids).
#define TALVOX_TEXT_APP_TITLE "USB声卡客户端升级工具"
#define TALVOX_TEXT_CHOOSE_FIRMWARE "请选择固件..."
#define TALVOX_TEXT_UPDATE_SUCCEEDED "固件升级成功!"
#define TALVOX_TEXT_UPDATE_FAILED "固件升级失败!"
#define TALVOX_TEXT_PACKAGE_READ_ERROR "固件文件加载出错!"
#define TALVOX_TEXT_PACKAGE_CANNOT_OPEN "无法打开固件！\n\n[%s]\n\n"
#define TALVOX_TEXT_PACKAGE_INVALID "固件文件已损坏或不完整！\n\n[%s]\n\n文件的大小、文件头或校验值不对。\n请重新下载或拷贝这个固件文件后再试。"
#define TALVOX_TEXT_PACKAGE_NO_FIRMWARE "固件文件中没有固件数据！\n\n[%s]\n\n"

// The dialog's own message boxes.
#define TALVOX_TEXT_NO_PACKAGE "请先选择安装固件!"
#define TALVOX_TEXT_DETECT_NONE "没有扫描到本工具可以支持的TALVOX设备!"
#define TALVOX_TEXT_DETECT_SWITCHED "扫描到%d个TALVOX设备，并发出切换指令!"
#define TALVOX_TEXT_CLOSE_DURING_JOB "正在升级固件，请等待升级完成后再关闭!"
// What Windows shows for the dialog when a logoff or shutdown waits for a job.
#define TALVOX_TEXT_SHUTDOWN_DURING_JOB "正在升级固件，中断会使声卡无法启动，请等待升级完成!"
