// The program's main window. For now the least window the entry needs: a
// toolkit window titled with the product title (hidden for a start into the
// notification area) that comes forward for a second launch's "raise" and
// marks the end of the Windows session.
//
// UI thread only.
#pragma once

#include <memory>
#include <string>

#include "app/shell/LaunchOptions.h"
#include "ui/window/Window.h"

namespace kelvaron {

constexpr wchar_t kMainWindowClass[] = L"KelvaronMain";

class MainWindow : public ui::Window {
 public:
  explicit MainWindow(LaunchOptions launch);
  ~MainWindow() override;

  // Creates the window and shows it unless the options ask for the tray;
  // false when it cannot be made.
  bool Open();
  // A command a second launch handed over; true when taken.
  bool onPipeCommand(const std::string& command, bool trusted);

  std::unique_ptr<ui::Widget> CreateContent(ui::Host& host) override;
  bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
  void OnDestroyed() override;

  const LaunchOptions options;
};

}  // namespace kelvaron
