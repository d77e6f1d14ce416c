// Test builds only: the stores' process-wide instances follow the data folder
// of the running test (each test has a profile of its own), where the program
// binds them once to the process's first data folder. An instance made for an
// earlier folder stays alive, so a reference taken before still works.
#pragma once

#if defined(KELVARON_TEST_BUILD)

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/DataDir.h"

namespace kelvaron {

template <typename Store>
Store& store_for_test_folder(const wchar_t* file) {
  static std::mutex mutex;
  static std::vector<std::pair<std::wstring, std::unique_ptr<Store>>> made;  // under mutex
  const std::wstring path = data_dir() + file;
  std::lock_guard<std::mutex> lock(mutex);
  if (made.empty() || made.back().first != path) made.emplace_back(path, std::make_unique<Store>(path));
  return *made.back().second;
}

}  // namespace kelvaron

#endif
