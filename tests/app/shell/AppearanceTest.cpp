/*
 * Checks how the stored appearance text becomes a mode and how a mode becomes a light-or-dark
 * answer. The test stores texts under a scoped preference root, reads the mode back, then points
 * the system theme lookup at a registry key under that same root and varies its value there.
 */
#include "app/shell/Appearance.h"

#include "app/shell/Prefs.h"
#include "support/PrefRootScope.h"
#include "support/TestSupport.h"

namespace kelvaron {
namespace {

TEST(Appearance, ModeAndPalette) {
  kvtest::PrefRootScope scope;
  struct Case {
    const wchar_t* stored;  // null: no value
    int mode;
  };
  for (const Case& c : {Case{nullptr, kAppearanceDark}, Case{L"dark", kAppearanceDark}, Case{L"LIGHT", kAppearanceDark},
                        Case{L"light", kAppearanceLight}, Case{L"system", kAppearanceSystem},
                        Case{L"System", kAppearanceDark}}) {
    // The null row has to stay first: it writes nothing, so further down it would read the text
    // left by the row before it.
    if (c.stored != nullptr) pref_set_text("appearance/mode", c.stored);
    EXPECT_EQ(appearance_mode(), c.mode) << testing::PrintToString(std::wstring(c.stored ? c.stored : L"(none)"));
  }
  EXPECT_TRUE(system_uses_light_theme(kAppearanceLight));
  EXPECT_FALSE(system_uses_light_theme(kAppearanceDark));
  EXPECT_FALSE(system_uses_light_theme(7));

  // "system" follows the Windows app mode, read from a key of the test's own.
  const std::wstring theme_key = scope.root() + L"\\theme";
  kvtest::EnvOverride key(L"KELVARON_THEME_KEY", theme_key);
  EXPECT_TRUE(system_uses_light_theme(kAppearanceSystem));  // missing: light
  for (DWORD value : {0u, 1u, 2u}) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, theme_key.c_str(), L"AppsUseLightTheme", REG_DWORD, &value,
                              sizeof(value)),
              ERROR_SUCCESS);
    EXPECT_EQ(system_uses_light_theme(kAppearanceSystem), value != 0) << value;
  }
  // Four bytes are one character and its terminator. Read as a number this "0" would mean dark, so
  // the light answer shows that the type decides.
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, theme_key.c_str(), L"AppsUseLightTheme", REG_SZ, L"0", 4),
            ERROR_SUCCESS);
  EXPECT_TRUE(system_uses_light_theme(kAppearanceSystem));  // not a number: light
}

}  // namespace
}  // namespace kelvaron
