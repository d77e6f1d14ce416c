// The row tables the program builds, for the row table's tests: the file
// pane's columns and the transfer list's, and rows keyed by their names.
#pragma once

#include <string>
#include <vector>

#include "app/kit/RowTable.h"

namespace rowtest {

using Column = kelvaron::RowTable::Column;
using Row = kelvaron::RowTable::Row;

inline std::vector<Column> file_pane_columns() {
  std::vector<Column> c(3);
  c[0].title = L"名称";
  c[0].weight = 1;
  c[0].sortable = true;
  c[0].minWidth = 140;
  c[1].title = L"修改日期";
  c[1].width = 96;
  c[1].style = 2;
  c[1].sortable = true;
  c[1].hidePriority = 1;
  c[2].title = L"大小";
  c[2].width = 72;
  c[2].align = 2;
  c[2].style = 2;
  c[2].sortable = true;
  return c;
}

inline std::vector<Column> transfer_columns() {
  std::vector<Column> c(4);
  c[0].title = L"名称";
  c[0].weight = 1.2f;
  c[1].title = L"进度";
  c[1].weight = 1.3f;
  c[1].style = 2;
  c[2].title = L"位置";
  c[2].weight = 1.4f;
  c[2].style = 2;
  c[3].title = L"大小";
  c[3].width = 84;
  c[3].align = 2;
  c[3].style = 2;
  return c;
}

// Rows whose keys are the given names, with the name as the first cell.
inline std::vector<Row> keyed(const std::vector<std::wstring>& keys) {
  std::vector<Row> out;
  for (const std::wstring& k : keys) {
    Row r;
    r.key = k;
    r.cells = {k, L"2024-05-01", L"1 KB"};
    out.push_back(std::move(r));
  }
  return out;
}

// n rows keyed "0", "1", ...
inline std::vector<Row> numbered(int n) {
  std::vector<std::wstring> keys;
  for (int i = 0; i < n; ++i) keys.push_back(std::to_wstring(i));
  return keyed(keys);
}

}  // namespace rowtest
