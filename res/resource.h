// Resource ids of TALVOX_UpdateTool.exe, shared by the resource script and the
// program.
#pragma once

#define IDR_MAINFRAME 101
#define IDD_TALVOX_UPDATETOOL_DIALOG 102

#define IDS_APP_TITLE 104
#define IDS_CHOOSE_FIRMWARE 105
#define IDS_UPDATE_SUCCEEDED 106
#define IDS_UPDATE_FAILED 107
#define IDS_PACKAGE_READ_ERROR 108
#define IDS_PACKAGE_CANNOT_OPEN 109
#define IDS_PACKAGE_INVALID 110
#define IDS_PACKAGE_NO_FIRMWARE 111

#define IDC_BROWSE 1000
#define IDC_PROGRESS 1001
#define IDC_LOG 1002
#define IDC_DETECT 1003
#define IDC_UPGRADE 1004
#define IDC_FIRMWARE_NAME 1005

// The flashloader container that the boot-ROM stage unpacks and downloads.
#define IDR_FLASHLOADER 1006
