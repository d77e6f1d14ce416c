// The pane's questions: modeless dialogs it keeps track of and dismisses,
// unanswered, when the session they were about is over.
#include <algorithm>

#include "app/kit/Dialog.h"
#include "app/session/SessionPane.h"
#include "core/base/Log.h"

namespace kelvaron {

void SessionPane::showAsk(DialogSpec spec) {
  spec.owner = owner;
  DialogWindow* dialog = showDialog(spec);
  if (!dialog) return;
  openQuestions.push_back(dialog);
  std::weak_ptr<bool> token = alive;
  dialog->onClosed = [this, dialog, token] {
    if (token.expired()) return;
    openQuestions.erase(std::remove(openQuestions.begin(), openQuestions.end(), dialog), openQuestions.end());
  };
}

void SessionPane::closeQuestions() {
  if (openQuestions.empty()) return;
  std::vector<DialogWindow*> questions = std::move(openQuestions);
  openQuestions.clear();
  LOG_INFO("session: %d open question(s) dismissed, the session they were about is over",
           static_cast<int>(questions.size()));
  for (DialogWindow* dialog : questions) dialog->close();
}

}  // namespace kelvaron
