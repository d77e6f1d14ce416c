/*
 * Turns terminal calls into packets for the host and the host's packets into signals, around one
 * table of live terminals. An id is live from open until whoever removes its entry: close, the
 * host's close, an overrun or end. Packets and calls for an id that is not in the table are
 * dropped. The value beside each id grows with received output and shrinks with ack, which is how
 * a host that outruns the display is noticed.
 */
#include "engine/term/TermClient.h"

#include <algorithm>
#include <vector>

#include "core/base/ByteOrder.h"
#include "core/base/Log.h"
#include "core/base/Text.h"

namespace kelvaron {

TermClient::TermClient(std::function<void(Packet&&)> send) : send_(std::move(send)) {}

uint32_t TermClient::open(uint8_t shell, uint32_t cols, uint32_t rows) {
  uint32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_id_++;
    // Entered before the request goes out, because the answer arrives on another thread and is
    // dropped if the id is not in the table yet.
    terminals_[id] = 0;
  }
  send_(make_term_open(id, cols, rows, shell));
  LOG_INFO("terminal %u: asking the host to open one (%ux%u)", id, cols, rows);
  return id;
}

bool TermClient::is_open(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminals_.count(id) != 0;
}

// True just for the caller that really removed the entry, so of two racing closers only one goes
// on to send or report.
bool TermClient::forget(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminals_.erase(id) != 0;
}

// Does not raise the closed signal: the caller already knows. Closing twice, or after the host's
// own close, sends nothing.
void TermClient::close(uint32_t id) {
  if (!forget(id)) return;
  send_(make_term_close(id, TermCloseReason::Closed));
  LOG_INFO("terminal %u: closed here", id);
}

void TermClient::resize(uint32_t id, uint32_t cols, uint32_t rows) {
  if (is_open(id)) send_(make_term_resize(id, cols, rows));
}

void TermClient::send_input(uint32_t id, const std::string& bytes) {
  if (bytes.empty() || !is_open(id)) return;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // With a limit of 16384, 40000 bytes leave as 16384, 16384 and 7232.
  for (size_t at = 0; at < bytes.size(); at += kTermMaxDataBytes) {
    send_(make_term_data(id, data + at, std::min(kTermMaxDataBytes, bytes.size() - at)));
  }
}

void TermClient::ack(uint32_t id, uint64_t count) {
  if (count == 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = terminals_.find(id);
    if (it == terminals_.end()) return;
    // The count is unsigned, so the subtraction is limited to what is outstanding; acknowledging
    // too much leaves 0 rather than wrapping round.
    it->second -= std::min(it->second, count);
  }
  send_(make_term_ack(id, static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX))));
}

uint64_t TermClient::unacknowledged(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = terminals_.find(id);
  return it == terminals_.end() ? 0 : it->second;
}

void TermClient::on_packet(const Packet& packet) {
  const uint32_t id = packet.a;
  switch (static_cast<TermSub>(packet.sub)) {
    case TermSub::Opened:
      if (!is_open(id)) return;
      LOG_INFO("terminal %u: opened", id);
      opened.notify(id);
      return;
    case TermSub::Data: {
      uint64_t count = 0;
      bool overrun = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = terminals_.find(id);
        if (it == terminals_.end()) return;
        it->second += packet.payload.size();
        count = it->second;
        // Exactly a full window is still allowed. The entry goes under the same lock as the count,
        // so later data for this id is dropped.
        if (count > kTermControllerWindow) {
          terminals_.erase(it);
          overrun = true;
        }
      }
      if (overrun) {
        // The host is told an ordinary close; only the local listeners learn that it was an
        // overrun.
        send_(make_term_close(id, TermCloseReason::Closed));
        LOG_WARN("terminal %u: the host keeps sending past its window (%llu bytes not drawn yet), closing it", id,
                 static_cast<unsigned long long>(count));
        closed.notify(id, static_cast<uint32_t>(TermCloseReason::Overrun), 0);
        return;
      }
      data.notify(id, std::string(packet.payload.begin(), packet.payload.end()));
      return;
    }
    case TermSub::Close: {
      if (!forget(id)) return;
      // Only a payload of exactly four bytes carries an exit code; with any other size the code is
      // 0.
      const uint32_t code = packet.payload.size() == 4 ? get_u32(packet.payload.data()) : 0;
      LOG_INFO("terminal %u: the host closed it (reason %u, exit code %u)", id, packet.b, code);
      closed.notify(id, packet.b, code);
      return;
    }
    default: return;
  }
}

void TermClient::end() {
  std::vector<uint32_t> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The ids are copied and the table emptied first, so a close made while the signals go out
    // finds nothing to send for.
    for (const auto& entry : terminals_) ids.push_back(entry.first);
    terminals_.clear();
  }
  for (uint32_t id : ids) {
    LOG_INFO("terminal %u: the session went away", id);
    closed.notify(id, static_cast<uint32_t>(TermCloseReason::SessionGone), 0);
  }
}

std::wstring term_close_text(uint32_t reason, uint32_t exit_code) {
  switch (static_cast<TermCloseReason>(reason)) {
    case TermCloseReason::Closed: return L"对方已关闭终端";
    // The code travels unsigned but is shown signed: 0xFFFFFFFF reads as -1.
    case TermCloseReason::Exited: return format_text(L"终端已结束（退出码 %1）", {std::to_wstring(static_cast<int32_t>(exit_code))});
    case TermCloseReason::NoPermission: return L"无远程终端权限";
    case TermCloseReason::Unsupported: return L"对方电脑不支持远程终端";
    case TermCloseReason::StartFailed: return L"对方命令行启动失败";
    case TermCloseReason::TooMany: return L"对方终端数量已达上限";
    case TermCloseReason::Overrun: return L"输出过快，终端已关闭";
    // Reasons this side does not know share the text for a lost session.
    case TermCloseReason::SessionGone:
    default: return L"会话已断开，终端已关闭";
  }
}

}  // namespace kelvaron
