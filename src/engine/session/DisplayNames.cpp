/*
 * Turns the host's display records into labels and into the items the interface lists.
 * display_names ranks the records by desktop position for numbering but writes each label back to
 * its record's own index. display_items relies on that when it pairs names[i] with records[i], so
 * the two lists must keep the same length and order.
 */
#include "engine/session/DisplayNames.h"

#include <algorithm>
#include <numeric>

#include "core/base/Text.h"

namespace kelvaron {

namespace {

std::wstring fill(const wchar_t* templ, std::initializer_list<std::wstring> args) {
  const std::vector<std::wstring> list(args);
  return format_text(templ, list.data(), list.size());
}

// Generic monitors report these instead of a model.
bool usable_model(const std::wstring& name) {
  if (name.empty()) return false;
  std::wstring lower = name;
  // Only A to Z are folded, which is enough for the Latin patterns below; the Chinese ones have no
  // case. "Generic PnP Monitor" becomes "generic pnp monitor" and is rejected for containing
  // "pnp".
  for (wchar_t& c : lower)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return lower.find(L"pnp") == std::wstring::npos && lower.find(L"即插即用") == std::wstring::npos &&
         lower.find(L"隨插即用") == std::wstring::npos && lower != L"default monitor";
}

}  // namespace

std::vector<std::wstring> display_names(const std::vector<DisplayEntry>& records) {
  std::vector<size_t> order(records.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorts indices, not records. With x values of 1920, 0 and -1280 the order is 2, 1, 0, so record
  // 2 becomes number 1. Displays at the same x and y keep record order, which keeps their numbers
  // repeatable.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (records[a].x != records[b].x) return records[a].x < records[b].x;
    return records[a].y < records[b].y;
  });
  std::vector<std::wstring> names(records.size());
  for (size_t n = 0; n < order.size(); ++n) {
    const DisplayEntry& d = records[order[n]];
    const std::wstring model = utf8_to_wide(d.name);
    const bool usable = usable_model(model);
    std::wstring name;
    if (d.flags & kDisplayNumbered) {
      name = fill(L"显示器 %1", {std::to_wstring(n + 1)});
      if (d.flags & kDisplayPrimary) name = fill(L"%1 · 主屏", {name});
      if (d.flags & kDisplayVirtual) name = fill(L"%1 · 虚拟屏", {name});
      if (usable) {
        name = fill(L"%1 · %2", {name, model});
        // The count includes this record itself, so 2 means another display has the same model and
        // the size is added to tell them apart.
        const auto same = std::count_if(records.begin(), records.end(),
                                        [&](const DisplayEntry& other) { return other.name == d.name; });
        if (same >= 2) name = fill(L"%1 · %2×%3", {name, std::to_wstring(d.width), std::to_wstring(d.height)});
      }
    } else {
      // The id is read as signed, then widened before adding 1: 0xFFFFFFFF gives 0, and 0x7FFFFFFF
      // does not overflow.
      name = usable ? model : fill(L"显示器 %1", {std::to_wstring(static_cast<int64_t>(static_cast<int32_t>(d.id)) + 1)});
    }
    names[order[n]] = std::move(name);
  }
  return names;
}

std::vector<DisplayItem> display_items(const std::vector<DisplayEntry>& records) {
  const std::vector<std::wstring> names = display_names(records);
  std::vector<DisplayItem> items;
  items.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const DisplayEntry& d = records[i];
    DisplayItem item;
    item.id = static_cast<int32_t>(d.id);
    item.shown = (d.flags & kDisplayShown) != 0;
    item.virtual_display = (d.flags & kDisplayVirtual) != 0;
    item.name = names[i];
    item.x = d.x;
    item.y = d.y;
    item.width = d.width;
    item.height = d.height;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace kelvaron
