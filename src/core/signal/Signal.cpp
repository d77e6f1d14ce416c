/*
 * Holds the single compiled copy of the Signal instantiations that the header declares extern,
 * which keeps other sources from compiling them again.
 */
#include "core/signal/Signal.h"

namespace kelvaron {

// This list must match the extern declarations in Signal.h: one declared there without its line
// here can leave unresolved symbols at link time. Other argument lists need no entry, since the
// header holds the full template.
template class Signal<>;
template class Signal<bool>;
template class Signal<bool, bool>;
template class Signal<bool, int>;
template class Signal<bool, std::wstring>;
template class Signal<bool, uint32_t>;
template class Signal<int>;
template class Signal<int, bool>;
template class Signal<int, int>;
template class Signal<int, std::wstring>;
template class Signal<int, uint64_t>;
template class Signal<std::string>;
template class Signal<std::vector<std::string>, bool>;
template class Signal<std::wstring>;
template class Signal<std::wstring, int>;
template class Signal<std::wstring, std::wstring>;
template class Signal<std::wstring, std::wstring, bool>;
template class Signal<std::wstring, std::wstring, uint64_t, bool>;
template class Signal<std::wstring, std::wstring, uint16_t>;
template class Signal<std::wstring, uint32_t, uint64_t>;
template class Signal<uint32_t>;
template class Signal<uint32_t, bool>;
template class Signal<uint32_t, std::string>;
template class Signal<uint32_t, std::wstring>;
template class Signal<uint32_t, std::wstring, std::wstring>;
template class Signal<uint32_t, uint32_t, uint32_t>;
template class Signal<uint32_t, uint64_t, int, int>;
template class Signal<uint16_t>;

}  // namespace kelvaron
