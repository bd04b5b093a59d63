// Checks the programs of an unpacked Windows release where they lie, as
// Windows reads them: each carries the project's version in its version
// record, and the dialog its dialog, icon, manifest and flashloader.
//
//   release_exe_check FOLDER      (the folder that holds both programs)
//
// Prints one line per failed check and exits 1 when there is one.
#include <windows.h>

#include <cstdio>
#include <string>

#include "talvox_version.h"

namespace {

int failures = 0;

void Check(bool ok, const std::wstring& file, const char* what) {
  if (ok) return;
  std::fwprintf(stderr, L"%ls: %hs\n", file.c_str(), what);
  ++failures;
}

// The programs' resources are Chinese (PRC), their manifest US English.
constexpr WORD kChinese = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED);
constexpr WORD kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

bool Resource(HMODULE module, LPCWSTR type, LPCWSTR name, std::string* bytes, WORD language = kChinese) {
  HRSRC found = FindResourceExW(module, type, name, language);
  if (found == nullptr) return false;
  const auto* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
  if (bytes != nullptr) bytes->assign(data, SizeofResource(module, found));
  return data != nullptr;
}

// The fixed part of the version record, as four numbers "a.b.c.d".
std::string FixedVersion(const std::string& record) {
  const size_t at = record.find("\xBD\x04\xEF\xFE");
  if (at == std::string::npos || record.size() < at + sizeof(VS_FIXEDFILEINFO)) return "";
  VS_FIXEDFILEINFO fixed;
  memcpy(&fixed, record.data() + at, sizeof fixed);
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", HIWORD(fixed.dwFileVersionMS),
                LOWORD(fixed.dwFileVersionMS), HIWORD(fixed.dwFileVersionLS),
                LOWORD(fixed.dwFileVersionLS));
  return text;
}

void CheckProgram(const std::wstring& folder, const std::wstring& name, bool dialog) {
  const std::wstring file = folder + L"\\" + name;
  HMODULE module =
      LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  Check(module != nullptr, file, "cannot be loaded");
  if (module == nullptr) return;
  std::string record;
  Check(Resource(module, RT_VERSION, MAKEINTRESOURCEW(1), &record), file, "no version record");
  Check(FixedVersion(record) == TALVOX_FILE_VERSION_TEXT, file, "version is not " TALVOX_FILE_VERSION_TEXT);
  if (dialog) {
    std::string manifest, flashloader;
    Check(Resource(module, RT_DIALOG, MAKEINTRESOURCEW(102), nullptr), file, "no dialog 102");
    Check(Resource(module, RT_GROUP_ICON, MAKEINTRESOURCEW(101), nullptr), file, "no icon 101");
    Check(Resource(module, RT_MANIFEST, MAKEINTRESOURCEW(1), &manifest, kEnglish) &&
              manifest.find("level=\"asInvoker\"") != std::string::npos,
          file, "no manifest with asInvoker");
    Check(Resource(module, RT_RCDATA, MAKEINTRESOURCEW(1006), &flashloader) &&
              flashloader.rfind("CZip", 0) == 0,
          file, "no flashloader container 1006");
  }
  FreeLibrary(module);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fwprintf(stderr, L"usage: release_exe_check FOLDER\n");
    return 2;
  }
  CheckProgram(argv[1], L"talvox.exe", false);
  CheckProgram(argv[1], L"TALVOX_UpdateTool.exe", true);
  if (failures == 0) std::printf("release programs: version %s, resources present\n", TALVOX_FILE_VERSION_TEXT);
  return failures == 0 ? 0 : 1;
}
