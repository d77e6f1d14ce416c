// Adding a device through the add dialog (validated in the dialog), what
// adding reports and how it brings the device into view, and renaming.
#include <gtest/gtest.h>

#include "app/kit/Buttons.h"
#include "app/kit/TextField.h"
#include "app/kit/TextView.h"
#include "app/pages/DevicesPageTesting.h"

namespace {

using devicestest::DevicesPageTest;
using devicestest::lastToast;
using devicestest::lastTone;
using kelvaron::DeviceFilter;

// The code has to be nine digits and not this computer's own. A refused answer leaves the dialog
// open, so one dialog serves the whole table of bad codes and then takes the good one.
TEST_F(DevicesPageTest, TheAddDialogValidatesTheCodeBeforeClosing) {
  fill();
  auto& page = open();
  EXPECT_TRUE(page.addButton->visible);
  page.addButton->onClick();
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialog()->options.title, L"添加设备");
  EXPECT_EQ(dialog()->options.message, L"输入 9 位设备代码");
  ASSERT_NE(page.addCodeField, nullptr);
  EXPECT_EQ(host().focus, page.addCodeField->textBox);

  struct Case {
    const wchar_t* code;
    const wchar_t* error;
  };
  // One digit short, one digit too many, a letter in ninth place, and the page's own 900000001
  // written with blanks: the separators are dropped before the comparison.
  for (const Case& c : {Case{L"12345678", L"请输入 9 位设备代码"}, Case{L"1234567890", L"请输入 9 位设备代码"},
                        Case{L"12345678a", L"请输入 9 位设备代码"}, Case{L"900 000 001", L"不能添加本机"}}) {
    page.addCodeField->textBox->SetText(c.code);
    EXPECT_FALSE(answer(true)) << kelvaron::wide_to_utf8(c.code);
    EXPECT_TRUE(page.addErrorLine->visible);
    EXPECT_EQ(page.addErrorLine->text, c.error);
    EXPECT_TRUE(page.addCodeField->textBox->error);
  }
  page.addCodeField->textBox->SetText(L"123-456-789");
  // The edit handler is called directly; after it the error of the last bad code has to be gone,
  // before the dialog is answered again.
  page.addCodeField->textBox->onChange(page.addCodeField->textBox->text);
  EXPECT_FALSE(page.addErrorLine->visible);
  EXPECT_FALSE(page.addCodeField->textBox->error);
  page.addNameField->textBox->SetText(L"\t New PC  ");
  ASSERT_TRUE(answer(true));
  // The book holds plain digits and a trimmed name: "123-456-789" became 123456789, and the tab
  // and blanks around "New PC" are gone.
  EXPECT_EQ(book_.name_of("123456789"), "New PC");
  EXPECT_EQ(lastToast(host()), L"已添加「New PC」");
  EXPECT_EQ(lastTone(host()), 3);
  EXPECT_EQ(host().focus, item("123456789"));

  // Cancelling adds nothing.
  page.addButton->onClick();
  // This code is well formed, so it is the cancelled answer that keeps it out of the book.
  page.addCodeField->textBox->SetText(L"555555555");
  ASSERT_TRUE(answer(false));
  EXPECT_FALSE(book_.contains("555555555"));
}

TEST_F(DevicesPageTest, AddingAKnownDeviceSaysWhatChangedAndShowsIt) {
  fill();
  auto& page = open();
  // Called without the dialog, addDevice has to refuse the own code by itself.
  page.addDevice(devicestest::kOwnCode, L"");
  EXPECT_EQ(lastToast(host()), L"不能添加本机");
  EXPECT_EQ(lastTone(host()), 4);

  // Known from the history only, hidden by the search and the filter.
  type(L"zzz");
  ASSERT_TRUE(page.command(L"filter:fav"));
  // The device joins the book although the toast calls it known. Search and filter are reset
  // because both would hide the row that is to get the focus.
  page.addDevice("200000009", L"");
  EXPECT_EQ(lastToast(host()), L"「Peer box」已在列表中");
  EXPECT_EQ(lastTone(host()), 2);
  EXPECT_TRUE(book_.contains("200000009"));
  EXPECT_TRUE(page.searchField->textBox->text.empty());
  EXPECT_EQ(page.filterKind, DeviceFilter::All);
  EXPECT_EQ(host().focus, item("200000009"));

  page.addDevice("100000001", L"Desk");
  EXPECT_EQ(lastToast(host()), L"备注名已改为「Desk」");
  // An empty name leaves the name "Desk" alone instead of clearing it.
  page.addDevice("100000001", L"");
  EXPECT_EQ(lastToast(host()), L"「Desk」已在列表中");

  // A removed code comes back when added again.
  ASSERT_TRUE(page.command(L"select-on"));
  ASSERT_TRUE(page.command(L"select:100000002"));
  ASSERT_TRUE(page.command(L"batch-remove"));
  EXPECT_EQ(item("100000002"), nullptr);
  page.addDevice("100000002", L"");
  // Removal dropped the name "PC2", so the toast falls back to the code in groups of three.
  EXPECT_EQ(lastToast(host()), L"已添加「100 000 002」");
  EXPECT_NE(item("100000002"), nullptr);
}

TEST_F(DevicesPageTest, F2RenamesAndAHistoryDeviceJoinsTheBook) {
  fill();
  auto& page = open();
  ASSERT_TRUE(page.panel->focusDevice("100000001"));
  kvtest::tap(VK_F2);
  ASSERT_TRUE(kvtest::pump_ui_until([&] { return dialog() != nullptr; }, 10000));
  EXPECT_EQ(dialog()->options.title, L"重命名设备");
  EXPECT_EQ(dialog()->options.message, L"100 000 001 的备注名");
  EXPECT_EQ(promptBox()->text, L"PC10");
  ASSERT_TRUE(answerPrompt(L"Office desk"));
  EXPECT_EQ(book_.name_of("100000001"), "Office desk");
  EXPECT_EQ(item("100000001")->entry.name, L"Office desk");
  // One confirmed rename reports one change through onChanged.
  EXPECT_EQ(changes_, 1);

  page.renameDevice("200000009");
  // The prompt starts from the book's name, which is empty here, and not from "Peer box", which
  // comes from the history.
  EXPECT_EQ(promptBox()->text, L"");
  ASSERT_TRUE(answerPrompt(L"Lab 2"));
  EXPECT_EQ(book_.name_of("200000009"), "Lab 2");
  page.renameDevice("100000001");
  ASSERT_TRUE(answer(false));
  EXPECT_EQ(book_.name_of("100000001"), "Office desk");
}

}  // namespace
