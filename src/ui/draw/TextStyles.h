// The ten text formats of one window, one per ui::TextStyle, with the natural
// line height of each; widgets measure with them during layout and draw with
// them through the Painter. Plus two small text helpers the editors share:
// putting text on the clipboard and reading an input-method composition.
//
// UI thread only. The formats are shared: Painter::DrawText changes a
// format's alignment before each draw, so nobody may rely on it staying.
#pragma once

#include <dwrite.h>
#include <imm.h>
#include <wrl/client.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/draw/Geometry.h"

namespace ui {

using Microsoft::WRL::ComPtr;

class Surface;

enum class TextStyle : int {
  Body = 0,
  Label = 1,
  Caption = 2,
  Micro = 3,
  Subtitle = 4,
  Title = 5,
  Heading = 6,
  Display = 7,
  Headline = 8,
  Detail = 9,
};
constexpr int kTextStyleCount = 10;

// Font size of a style in DIPs.
float TextStyleSize(TextStyle style);

// The box used where a text has no limit.
constexpr float kUnboundedText = 10000000.0f;

// Longest text a layout or a draw takes, in UTF-16 units; longer texts (a
// peer's 100,000-character name) are cut there, never inside a surrogate
// pair. No interface text comes near it, and Wine's DirectWrite crashes on a
// run of more than 65,536 glyphs.
constexpr size_t kMaxLayoutText = 32768;
std::wstring_view LayoutText(std::wstring_view text);

class TextStyles {
 public:
  // Whether the system font collection holds a family.
  using FamilyExists = std::function<bool(IDWriteFactory* factory, const std::wstring& family)>;

  TextStyles();
  TextStyles(const TextStyles&) = delete;
  TextStyles& operator=(const TextStyles&) = delete;

  // Takes the Surface's DirectWrite factory, picks the family and makes the
  // ten formats with their line heights. False as soon as one format cannot
  // be made (those made so far stay).
  bool Init(Surface& surface);

  // A layout of the whole text in the style with the given box; empty when
  // the factory or the format is missing or creation fails. The caller owns it.
  ComPtr<IDWriteTextLayout> CreateLayout(std::wstring_view text, TextStyle style, float maxWidth, float maxHeight,
                                         bool wrap) const;
  // (width including trailing whitespace, height) of the text's layout; width
  // 0 and the style's line height when no layout or metrics can be had.
  Size Measure(std::wstring_view text, TextStyle style, float maxWidth, bool wrap) const;

  float LineHeight(TextStyle style) const;
  IDWriteTextFormat* Format(TextStyle style) const;
  IDWriteFactory* Factory() const { return factory_.Get(); }
  const std::wstring& Family() const { return family_; }

  // Families tried in order, and the lookup used; Init reads both, so a test
  // may replace them before it runs.
  std::vector<std::wstring> candidates;
  FamilyExists familyExists;

 private:
  std::wstring ChooseFamily() const;

  ComPtr<IDWriteFactory> factory_;
  std::wstring family_;
  ComPtr<IDWriteTextFormat> formats_[kTextStyleCount];
  float lineHeights_[kTextStyleCount] = {};
};

// The family candidates in their order, and the one used when none exists.
const std::vector<std::wstring>& DefaultFamilyCandidates();
extern const wchar_t kFallbackFamily[];

// The system collection's lookup (without checking for font updates).
bool SystemFamilyExists(IDWriteFactory* factory, const std::wstring& family);

// Puts the text on the clipboard as CF_UNICODETEXT. Nothing at all when the
// text is empty or the clipboard cannot be opened.
void setClipboardText(HWND owner, std::wstring_view text);

// The composition string of the input context (GCS_COMPSTR, GCS_RESULTSTR);
// empty when there is none.
std::wstring compositionString(HIMC context, DWORD which);

}  // namespace ui
