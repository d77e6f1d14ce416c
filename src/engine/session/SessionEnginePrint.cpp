// The controller's half of remote printing: jobs in, answers out.
#include "core/base/DataDir.h"
#include "core/base/Log.h"
#include "core/base/SanitizeText.h"
#include "core/base/Text.h"
#include "core/print/PrintProtocol.h"
#include "core/signal/UiThreadCheck.h"
#include "engine/session/SessionEngine.h"

namespace kelvaron {

// Feeds the host's print packets to a receiver created on first use and sends answers back as
// print job answers. on_print itself answers jobs that are refused or broken, while a complete one
// goes to the print_received listeners. Its answer comes later, through answer_print on the UI
// thread.
std::wstring print_in_folder() { return data_dir() + L"\\print-in"; }

void SessionEngine::reset_print() {
  print_enabled_ = false;
  if (print_in_) print_in_->reset();
}

void SessionEngine::on_print(Link& link, const Packet& packet) {
  if (!print_enabled_) {
    // With printing off, a half-received job is dropped. Only the Begin packet is answered, so one
    // refused job gets one refusal, not one per packet.
    if (print_in_) print_in_->reset();
    if (packet.sub == static_cast<uint32_t>(PrintSub::Begin)) {
      LOG_WARN("print: the host sent a print job while remote printing is off here, refused");
      link.send(print_job_answer(packet.a, static_cast<uint32_t>(PrintAnswer::NotPrinted)));
    }
    return;
  }
  if (!print_in_) print_in_ = std::make_unique<PrintIn>(print_in_folder());
  PrintInResult r = print_in_->feed(packet);
  if (r.state == PrintInState::Broken) {
    LOG_WARN("print: job %u from the host is broken (too large, incomplete, or the checksum does not match)", r.job_id);
    link.send(print_job_answer(r.job_id, static_cast<uint32_t>(PrintAnswer::Broken)));
  } else if (r.state == PrintInState::Complete) {
    LOG_INFO("print: job %u received from the host", r.job_id);
    // The name is the host's text: cleaned before anyone shows it or makes a
    // file name of it.
    print_received.notify(r.job_id, r.path, utf8_to_wide(sanitize_text(r.name, kPrintMaxNameBytes)));
  }
}

void SessionEngine::answer_print(uint32_t job_id, uint32_t code) {
  assert_ui_thread();
  Link* link = print_link_.load();
  // The pointer is loaded once, so the null check and the send use the same link.
  if (link && link->connected() && established_) link->send(print_job_answer(job_id, code));
  LOG_INFO("print: told the host %u for job %u", code, job_id);
}

}  // namespace kelvaron
