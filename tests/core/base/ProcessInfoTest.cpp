/*
 * Checks that a quoted argument survives Windows' own command line parsing unchanged and that the
 * module path names the running test program.
 */
#include <shellapi.h>

#include "core/base/ProcessInfo.h"
#include "support/TestSupport.h"

namespace {

using namespace kelvaron;

// What CommandLineToArgvW reads back for one quoted argument after a program name.
std::wstring read_back(const std::wstring& argument) {
  const std::wstring line = L"prog.exe " + quote_argument(argument) + L" tail";
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  // The argument must come back as exactly one of three; another count is returned as text, so the
  // failed comparison shows how the line was split.
  std::wstring out = argc == 3 ? argv[1] : L"<" + std::to_wstring(argc) + L" arguments>";
  LocalFree(argv);
  return out;
}

TEST(QuoteArgument, CommandLineToArgvReadsItBack) {
  for (const std::wstring arg : {L"p", L"with blank", L"say \"hi\"", L"C:\\dir with space\\", L"a\\\\\"b", L"\\",
                                 L"", L"测试 \"x\\"}) {
    EXPECT_EQ(read_back(arg), arg);
  }
}

TEST(ProcessInfo, ModulePathIsThisProgram) {
  const std::wstring path = module_path();
  EXPECT_EQ(path.substr(0, path.rfind(L'\\')), kvtest::exe_dir());
  EXPECT_NE(path.find(L"core_base_tests.exe"), std::wstring::npos);
}

}  // namespace
