/*
 * Builds one DirectWrite format per text style and answers size, line-height and measuring
 * questions from them. Init has to run first: it takes the factory, settles on one family for all
 * styles, then fills the format and line-height tables that the other methods index by style.
 * Measure goes through CreateLayout, which goes through Format, so a bad style or a missing
 * factory ends as an empty layout and a fallback height. The clipboard and composition helpers at
 * the end share no state with the class.
 */
#include "ui/draw/TextStyles.h"

#include <cstring>

#include "core/base/Log.h"
#include "ui/draw/Surface.h"

namespace ui {
namespace {

// Indexed by the numeric value of TextStyle, so the order must follow the enum: Title is 5 and
// gets 20.
constexpr float kStyleSizes[kTextStyleCount] = {13, 13, 12, 11, 14, 20, 15, 34, 22, 13};
constexpr wchar_t kLocale[] = L"zh-cn";
// A CJK ideograph, an ascender capital and a descender letter.
constexpr wchar_t kLineSample[] = L"\u56FDAg";
constexpr float kFallbackLineFactor = 1.4f;

}  // namespace

const wchar_t kFallbackFamily[] = L"Segoe UI";

const std::vector<std::wstring>& DefaultFamilyCandidates() {
  static const std::vector<std::wstring> candidates = {L"Microsoft YaHei UI", L"Microsoft YaHei", L"Segoe UI"};
  return candidates;
}

bool SystemFamilyExists(IDWriteFactory* factory, const std::wstring& family) {
  if (!factory) return false;
  ComPtr<IDWriteFontCollection> collection;
  if (FAILED(factory->GetSystemFontCollection(collection.GetAddressOf(), FALSE)) || !collection) return false;
  UINT32 index = 0;
  BOOL exists = FALSE;
  // An unknown family is not an error here: the call succeeds and reports it through exists, so
  // both results are checked.
  if (FAILED(collection->FindFamilyName(family.c_str(), &index, &exists))) return false;
  return exists != FALSE;
}

// Returns a view into the caller's text, not a copy. If unit 32767 is a high surrogate, the cut
// moves back to 32767 units so that its pair is dropped whole.
std::wstring_view LayoutText(std::wstring_view text) {
  if (text.size() <= kMaxLayoutText) return text;
  size_t n = kMaxLayoutText;
  if (text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  return text.substr(0, n);
}

float TextStyleSize(TextStyle style) {
  const int i = static_cast<int>(style);
  return i >= 0 && i < kTextStyleCount ? kStyleSizes[i] : kStyleSizes[0];
}

TextStyles::TextStyles() : candidates(DefaultFamilyCandidates()), familyExists(SystemFamilyExists) {}

// The first installed candidate wins. The fallback is returned without a lookup, also when
// familyExists is empty.
std::wstring TextStyles::ChooseFamily() const {
  for (const std::wstring& family : candidates) {
    if (familyExists && familyExists(factory_.Get(), family)) return family;
  }
  return kFallbackFamily;
}

bool TextStyles::Init(Surface& surface) {
  factory_ = surface.dwriteFactory;
  if (!factory_) return false;
  family_ = ChooseFamily();
  ComPtr<IDWriteInlineObject> ellipsis;
  for (int i = 0; i < kTextStyleCount; ++i) {
    // GetAddressOf does not release what the pointer holds, so a second Init would leak the old
    // format without this.
    formats_[i].Reset();
    const HRESULT hr = factory_->CreateTextFormat(family_.c_str(), nullptr, DWRITE_FONT_WEIGHT_NORMAL,
                                                  DWRITE_FONT_STYLE_NORMAL, DWRITE_FONT_STRETCH_NORMAL,
                                                  kStyleSizes[i], kLocale, formats_[i].GetAddressOf());
    if (FAILED(hr)) {
      LOG_ERROR("ui: CreateTextFormat failed for style %d: 0x%08lx", i, static_cast<unsigned long>(hr));
      formats_[i].Reset();
      return false;
    }
    IDWriteTextFormat* format = formats_[i].Get();
    format->SetWordWrapping(DWRITE_WORD_WRAPPING_NO_WRAP);
    // The sign is made once, from the first format, and shared by the later ones. If creation
    // fails, it is tried again with the next format.
    if (!ellipsis) factory_->CreateEllipsisTrimmingSign(format, ellipsis.GetAddressOf());
    DWRITE_TRIMMING trimming{DWRITE_TRIMMING_GRANULARITY_CHARACTER, 0, 0};
    format->SetTrimming(&trimming, ellipsis.Get());
    // Set first, so that a failed measurement still leaves a usable height: 12 gives 16.8.
    lineHeights_[i] = kStyleSizes[i] * kFallbackLineFactor;
    ComPtr<IDWriteTextLayout> layout;
    DWRITE_TEXT_METRICS metrics{};
    if (SUCCEEDED(factory_->CreateTextLayout(kLineSample, static_cast<UINT32>(std::wcslen(kLineSample)), format,
                                             kUnboundedText, kUnboundedText, layout.GetAddressOf())) &&
        SUCCEEDED(layout->GetMetrics(&metrics))) {
      lineHeights_[i] = metrics.height;
    }
  }
  return true;
}

IDWriteTextFormat* TextStyles::Format(TextStyle style) const {
  const int i = static_cast<int>(style);
  return i >= 0 && i < kTextStyleCount ? formats_[i].Get() : nullptr;
}

// Before Init the table holds zeros, so the estimate is used: Body gives 13 x 1.4 = 18.2. An
// out-of-range style gets the same value.
float TextStyles::LineHeight(TextStyle style) const {
  const int i = static_cast<int>(style);
  if (i < 0 || i >= kTextStyleCount) return kStyleSizes[0] * kFallbackLineFactor;
  return lineHeights_[i] > 0 ? lineHeights_[i] : kStyleSizes[i] * kFallbackLineFactor;
}

ComPtr<IDWriteTextLayout> TextStyles::CreateLayout(std::wstring_view text, TextStyle style, float maxWidth,
                                                   float maxHeight, bool wrap) const {
  IDWriteTextFormat* format = Format(style);
  if (!factory_ || !format) return nullptr;
  text = LayoutText(text);
  ComPtr<IDWriteTextLayout> layout;
  if (FAILED(factory_->CreateTextLayout(text.data(), static_cast<UINT32>(text.size()), format, maxWidth, maxHeight,
                                        layout.GetAddressOf())) ||
      !layout) {
    return nullptr;
  }
  // A layout starts with the settings of its format, whose alignment other drawing may have
  // changed, so both alignments are set again here. Wrapping is likewise switched on for this
  // layout alone.
  layout->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_LEADING);
  layout->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_NEAR);
  if (wrap) layout->SetWordWrapping(DWRITE_WORD_WRAPPING_WRAP);
  return layout;
}

// Without wrap, maxWidth is ignored and the text is measured as unlimited lines.
Size TextStyles::Measure(std::wstring_view text, TextStyle style, float maxWidth, bool wrap) const {
  ComPtr<IDWriteTextLayout> layout =
      CreateLayout(text, style, wrap ? maxWidth : kUnboundedText, kUnboundedText, wrap);
  DWRITE_TEXT_METRICS metrics{};
  if (!layout || FAILED(layout->GetMetrics(&metrics))) return {0, LineHeight(style)};
  return {metrics.widthIncludingTrailingWhitespace, metrics.height};
}

void setClipboardText(HWND owner, std::wstring_view text) {
  if (text.empty() || !OpenClipboard(owner)) return;
  EmptyClipboard();
  const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  // The clipboard requires a movable block.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (block) {
    if (void* p = GlobalLock(block)) {
      std::memcpy(p, text.data(), text.size() * sizeof(wchar_t));
      // A string_view need not end in a terminator, so it is written here; the extra unit in bytes
      // makes room for it.
      static_cast<wchar_t*>(p)[text.size()] = L'\0';
      GlobalUnlock(block);
      // On success the system owns the block and it must not be freed; on failure it is still
      // ours.
      if (!SetClipboardData(CF_UNICODETEXT, block)) GlobalFree(block);
    } else {
      GlobalFree(block);
    }
  }
  CloseClipboard();
}

// Asks for the length first, then reads. Lengths are in bytes, so 6 means 3 units, and negative
// values are errors. The final resize keeps only what the second call delivered.
std::wstring compositionString(HIMC context, DWORD which) {
  const LONG bytes = ImmGetCompositionStringW(context, which, nullptr, 0);
  if (bytes <= 0) return {};
  std::wstring out(static_cast<size_t>(bytes) / sizeof(wchar_t), L'\0');
  const LONG read = ImmGetCompositionStringW(context, which, out.data(), static_cast<DWORD>(bytes));
  if (read <= 0) return {};
  out.resize(std::min(out.size(), static_cast<size_t>(read) / sizeof(wchar_t)));
  return out;
}

}  // namespace ui
