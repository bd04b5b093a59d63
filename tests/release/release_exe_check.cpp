// Checks the programs of an unpacked Windows release where they lie, as
// Windows reads them: each carries the project's version, copyright and home
// in its version record and a manifest (asInvoker, Windows 10 and 11; for
// talvox.exe also the UTF-8 code page and long paths), and the dialog its
// dialog, icon and flashloader.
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

// The UTF-16 text of a UTF-8 one, as the version record holds its strings.
std::wstring Wide(const char* text) {
  std::wstring wide(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), static_cast<int>(wide.size()));
  wide.pop_back();
  return wide;
}

bool RecordHas(const std::string& record, const char* key, const char* value) {
  const std::wstring text(reinterpret_cast<const wchar_t*>(record.data()), record.size() / sizeof(wchar_t));
  const size_t at = text.find(Wide(key));
  return at != std::wstring::npos && text.find(Wide(value), at) != std::wstring::npos;
}

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

constexpr char kWindows10[] = "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>";

void CheckProgram(const std::wstring& folder, const std::wstring& name, bool dialog) {
  const std::wstring file = folder + L"\\" + name;
  HMODULE module =
      LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  Check(module != nullptr, file, "cannot be loaded");
  if (module == nullptr) return;
  std::string record;
  Check(Resource(module, RT_VERSION, MAKEINTRESOURCEW(1), &record), file, "no version record");
  Check(FixedVersion(record) == TALVOX_FILE_VERSION_TEXT, file, "version is not " TALVOX_FILE_VERSION_TEXT);
  Check(RecordHas(record, "LegalCopyright", TALVOX_COPYRIGHT), file, "no LegalCopyright " TALVOX_COPYRIGHT);
  Check(RecordHas(record, "Comments", TALVOX_HOMEPAGE), file, "no home page " TALVOX_HOMEPAGE " in Comments");
  std::string manifest;
  Check(Resource(module, RT_MANIFEST, MAKEINTRESOURCEW(1), &manifest, kEnglish), file, "no manifest");
  Check(Has(manifest, "level=\"asInvoker\""), file, "manifest without asInvoker");
  Check(Has(manifest, kWindows10), file, "manifest without supportedOS Windows 10");
  if (!dialog) {
    Check(Has(manifest, ">UTF-8</activeCodePage>"), file, "manifest without the UTF-8 code page");
    Check(Has(manifest, ">true</longPathAware>"), file, "manifest without longPathAware");
  }
  if (dialog) {
    std::string flashloader;
    Check(Resource(module, RT_DIALOG, MAKEINTRESOURCEW(102), nullptr), file, "no dialog 102");
    Check(Resource(module, RT_GROUP_ICON, MAKEINTRESOURCEW(101), nullptr), file, "no icon 101");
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
