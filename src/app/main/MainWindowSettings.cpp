/*
 * Passes newly saved settings on: the host engine, if there is one, reloads its own, and the
 * microphone is set either way.
 */
#include "app/main/MainWindow.h"
#include "app/pages/SettingsPage.h"
#include "engine/host/HostEngine.h"
#include "media/audio/AudioDevices.h"

namespace kelvaron {

void MainWindow::wireSettings() {
  settingsPage->onSaved = [this](const Settings& saved) {
    if (hostEngine) hostEngine->reload_settings();
    set_microphone(saved.mic_device);
  };
}

}  // namespace kelvaron
