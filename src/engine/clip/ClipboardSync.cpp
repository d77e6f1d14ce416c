/*
 * Carries clipboard changes both ways between this computer and the peer. Outgoing, poll notices a
 * new clipboard sequence number, picks one form of the content (files, then a bundle or text, then
 * a picture) and sends it. Incoming, on_remote applies what the peer sent, and on_file_packet
 * moves file bytes for source_ and feeds_. Both directions share the last_ values and
 * seen_sequence_, which keep content from bouncing back to the end it came from. reset belongs
 * before a session's first poll, or the previous session's values would decide what counts as new.
 */
#include "engine/clip/ClipboardSync.h"

#include <mutex>

#include "core/base/ByteOrder.h"
#include "core/base/Hash.h"
#include "core/base/Log.h"
#include "core/base/ProcessFlags.h"
#include "core/base/Text.h"
#include "core/clip/ClipWire.h"
#include "core/clip/Clipboard.h"
#include "core/clip/VirtualClipboard.h"
#include "core/net/Net.h"
#include "core/signal/UiThread.h"

namespace kelvaron {
namespace {

std::mutex g_loopback_mutex;
std::string g_loopback;
bool g_loopback_read = false;

// The result points into the bundle, so it is valid only while the bundle lives unchanged; nullptr
// means there is no text entry. log_bundle relies on this address to tell the text from its
// formatted copies.
const std::string* text_entry(const ClipBundle& bundle) {
  for (const ClipFormat& f : bundle) {
    if (f.kind == static_cast<uint8_t>(ClipKind::Text)) return &f.data;
  }
  return nullptr;
}

void log_bundle(const ClipBundle& bundle, const char* direction) {
  const std::string* text = text_entry(bundle);
  size_t others = 0;
  size_t other_bytes = 0;
  for (const ClipFormat& f : bundle) {
    if (&f.data == text) continue;
    ++others;
    other_bytes += f.data.size();
  }
  // How long copied text is stays out of the log (a copied password's
  // length is a secret too), and so does the size of its formatted copies.
  if (text && others) {
    LOG_INFO("clipboard: text %s, with %zu formatted version(s)", direction, others);
  } else if (text) {
    LOG_INFO("clipboard: text %s", direction);
  } else {
    LOG_INFO("clipboard: formatted content %s, %zu version(s) (%zu bytes)", direction, others, other_bytes);
  }
}

// What a and b hold depends on sub: for a file list, a is the batch number and b the flags.
Packet clip_packet(uint32_t sub, uint32_t a, uint32_t b, std::vector<uint8_t> payload) {
  Packet p;
  p.type = static_cast<uint32_t>(PacketType::Clipboard);
  p.sub = sub;
  p.a = a;
  p.b = b;
  p.payload = std::move(payload);
  return p;
}

}  // namespace

const std::string& clip_loopback_switch() {
  std::lock_guard<std::mutex> lock(g_loopback_mutex);
  // The environment is read under the lock on the first call only. Outside the test setter the
  // string is not written again, so callers can use the returned reference after the lock is gone.
  if (!g_loopback_read) {
    g_loopback = get_env("KELVARON_CLIP_LOOPBACK");
    g_loopback_read = true;
  }
  return g_loopback;
}

#if defined(KELVARON_TEST_BUILD)
void set_clip_loopback_for_tests(const std::string& value) {
  std::lock_guard<std::mutex> lock(g_loopback_mutex);
  g_loopback = value;
  g_loopback_read = true;
}
#endif

ClipboardSync::~ClipboardSync() { end(); }

void ClipboardSync::reset() {
  last_text_.clear();
  last_bundle_digest_.clear();
  last_image_digest_.clear();
  last_file_list_.clear();
  peer_address_.clear();
  peer_is_local_ = false;
  bundle_mode = false;
  last_poll_ms_ = 0;
  // What is on the clipboard now counts as seen, so content copied before the session is not sent
  // until the clipboard changes again.
  seen_sequence_ = GetClipboardSequenceNumber();
}

void ClipboardSync::end() {
  source_.stop();
  for (const std::shared_ptr<ClipFeed>& feed : feeds_) {
    feed->close();
    // The task holds its own handle to the feed, which keeps the feed alive until the UI thread
    // has withdrawn it, although feeds_ is emptied right away.
    post_to_ui([feed] { withdraw_from_clipboard(feed); });
  }
  feeds_.clear();
}

void ClipboardSync::stop_file_serving() { source_.stop(); }

void ClipboardSync::mark_seen() { seen_sequence_ = GetClipboardSequenceNumber(); }

// Two processes on one computer share one clipboard, so there is nothing to synchronise between
// them. The answer is worked out again only when the peer's address changes; a loopback switch
// that is set makes a local peer count as remote.
bool ClipboardSync::peer_is_local(const Link& link) {
  const std::string address = link.peer_label();
  if (address != peer_address_) {
    peer_address_ = address;
    peer_is_local_ = is_local_host(address) && clip_loopback_switch().empty();
  }
  return peer_is_local_;
}

void ClipboardSync::send_bundle(Link& link, const ClipBundle& bundle) {
  const std::vector<uint8_t> bytes = bundle_serialize(bundle);
  Packet p = make_clip_data(kClipSubBundle, bytes.data(), bytes.size());
  link.send(std::move(p));
}

void ClipboardSync::poll(const std::shared_ptr<Link>& link, bool send, bool allow_files, int64_t now) {
  // last_poll_ms_ moves only when a poll goes ahead. After one at 1000 ms, a call at 1400 returns
  // here (400 < 500) and one at 1500 looks again.
  if (!send || !link || now - last_poll_ms_ < kClipPollMs) return;
  last_poll_ms_ = now;
  if (peer_is_local(*link) || clip_loopback_switch() == "recv") return;
  const uint32_t sequence = GetClipboardSequenceNumber();
  // The sequence number changes with the clipboard's content and can be read without opening the
  // clipboard, which keeps an idle poll cheap.
  if (sequence == seen_sequence_) return;
  // Content that a window of this program put there (the virtual files the UI
  // thread placed, a copy made in one of its windows) is not offered back.
  if (clipboard_owned_by_own_window()) return;
  // Stored before the content is read: a copy made during the read raises the number again, and
  // the next poll picks it up.
  seen_sequence_ = sequence;

  if (allow_files && !is_system_agent && IsClipboardFormatAvailable(CF_HDROP)) {
    std::vector<std::wstring> paths;
    if (clipboard_get_files(&paths) && paths != last_file_list_) {
      last_file_list_ = paths;
      offer_files(link, paths, false);
    }
    // A file copy ends the poll even when its list is unchanged, so other formats that accompany
    // the files are not sent in their place. Without allow_files the code goes on to those
    // formats.
    return;
  }

  if (bundle_mode) {
    ClipBundle bundle;
    if (clipboard_get_formats(&bundle, rich_enabled)) {
      const std::string* text = text_entry(bundle);
      const bool picture = IsClipboardFormatAvailable(CF_DIB) || IsClipboardFormatAvailable(CF_DIBV5);
      // A bundle with no usable text gives way to a picture. An image copied together with some
      // markup but no text is therefore sent as PNG below, while text with a picture beside it is
      // sent as a bundle.
      if ((text && !text->empty()) || !picture) {
        const std::string digest = bundle_digest(bundle);
        // on_remote stores the digest of a bundle it takes in the same field, so a bundle that
        // came from the peer and reads back the same is not returned.
        if (digest != last_bundle_digest_) {
          last_bundle_digest_ = digest;
          if (text) last_text_ = *text;
          send_bundle(*link, bundle);
          log_bundle(bundle, "sent to peer");
        }
        return;
      }
    }
  } else {
    std::string text;
    if (clipboard_get_text(&text)) {
      if (text != last_text_) {
        last_text_ = text;
        link->send(make_clip_text(text));
        LOG_INFO("clipboard: text sent to peer");
      }
      // Text wins over a picture even when it is unchanged; the image step is reached only if no
      // text could be read.
      return;
    }
  }

  std::vector<uint8_t> png;
  if (clipboard_get_image_png(&png)) {
    const std::string digest = sha256_hex(png.data(), png.size());
    if (digest != last_image_digest_) {
      last_image_digest_ = digest;
      const size_t size = png.size();
      link->send(make_clip_data(kClipSubImage, png.data(), png.size()));
      LOG_INFO("clipboard: image %zu bytes sent to peer", size);
    }
  }
}

size_t ClipboardSync::offer_files(const std::shared_ptr<Link>& link, const std::vector<std::wstring>& paths,
                                  bool sent) {
  if (!link) return 0;
  std::vector<ClipItem> items;
  std::vector<std::wstring> absolute;
  if (!ClipSource::collect(paths, &items, &absolute)) {
    LOG_WARN("clipboard: %zu path(s) not offered (nothing readable, over %zu items, or a path too long)",
             paths.size(), static_cast<size_t>(kMaxClipListItems));
    return 0;
  }
  size_t files = 0;
  unsigned long long bytes = 0;
  // Folders count as items but not as files: one folder and two files of 10 and 20 bytes give 3
  // items, 2 files and 30 bytes.
  for (const ClipItem& item : items) {
    if (item.attributes & kClipAttributeDirectory) continue;
    ++files;
    bytes += item.size;
  }
  // The wire list and the count are taken first because add_batch takes over both vectors. The
  // batch is registered before the list is sent, so a read that the peer sends at once already
  // finds it.
  std::vector<uint8_t> list = file_list_build(items);
  const size_t count = items.size();
  const uint32_t batch = source_.add_batch(std::move(absolute), std::move(items));
  link->send(clip_packet(kClipSubFileList, batch, sent ? kClipListSent : 0, std::move(list)));
  LOG_INFO("clipboard: offered %zu item(s), %zu file(s), %llu bytes (batch %u)", count, files, bytes, batch);
  return count;
}

void ClipboardSync::on_remote(const std::shared_ptr<Link>& link, const Packet& packet, bool receive,
                              bool clipboard_on) {
  if (!link || peer_is_local(*link)) return;
  const std::vector<uint8_t>& payload = packet.payload;

  if (packet.sub == kClipSubFileList) {
    const bool sent = (packet.b & kClipListSent) != 0;
    // Mode off takes nothing at all; send-only still takes what the peer's
    // user pushed on purpose.
    if (!clipboard_on || !(receive || sent) || is_system_agent) return;
    std::vector<ClipItem> items;
    // Batch number 0 is refused like a list that does not parse.
    if (packet.a == 0 || !file_list_parse(payload.data(), payload.size(), &items)) {
      LOG_WARN("clipboard: bad file list from peer (%zu bytes)", payload.size());
      return;
    }
    int files = 0;
    unsigned long long bytes = 0;
    for (const ClipItem& item : items) {
      if (item.attributes & kClipAttributeDirectory) continue;
      ++files;
      bytes += item.size;
    }
    const size_t count = items.size();
    std::weak_ptr<Link> weak = link;
    auto feed = std::make_shared<ClipFeed>(packet.a, packet.b, std::move(items), [weak](Packet&& message) {
      const std::shared_ptr<Link> target = weak.lock();
      return target && target->send(std::move(message));
    });
    // With 4 feeds held, a fifth offer closes and drops the oldest, which is at the front because
    // new feeds are appended.
    if (feeds_.size() >= kMaxClipFeeds) {
      feeds_.front()->close();
      feeds_.erase(feeds_.begin());
    }
    feeds_.push_back(feed);
    LOG_INFO("clipboard: peer offered %zu item(s), %d file(s), %llu bytes%s", count, files, bytes,
             sent ? " (sent)" : "");
    // The callback is copied into the task, which then needs nothing of this object and can still
    // run after it is gone. A list that was not pushed on purpose is placed without telling
    // anyone.
    std::function<void(int, uint64_t)> told = sent ? files_placed : nullptr;
    post_to_ui([feed, told, files, bytes] {
      if (place_on_clipboard(feed) && told) told(files, bytes);
    });
    return;
  }

  if (!receive) {
    LOG_INFO("clipboard: %zu bytes from peer not taken (receiving is off)", payload.size());
    return;
  }
  const bool indirect = clipboard_owned_by_own_window();
  switch (packet.sub) {
    case kClipSubText: {
      if (payload.size() > kMaxClipText) return;
      std::string text(payload.begin(), payload.end());
      // Empty text would only wipe the local clipboard, and repeated text would raise the sequence
      // number for nothing.
      if (text.empty() || text == last_text_) return;
      last_text_ = text;
      LOG_INFO("clipboard: text from peer");
      if (indirect) {
        // A posted write has not happened yet, so there is no new sequence number to record here.
        // last_text_, set above, keeps poll from sending the same text back in plain text mode.
        post_to_ui([text = std::move(text)] { clipboard_set_text(text); });
      } else if (clipboard_set_text(text)) {
        seen_sequence_ = GetClipboardSequenceNumber();
      }
      return;
    }
    case kClipSubImage: {
      if (payload.empty() || payload.size() > kMaxClipImageBytes) return;
      const std::string digest = sha256_hex(payload.data(), payload.size());
      if (digest == last_image_digest_) return;
      last_image_digest_ = digest;
      LOG_INFO("clipboard: image %zu bytes from peer", payload.size());
      // Decoding comes first, so a picture that cannot be decoded leaves the clipboard as it was.
      // The lambda captures nothing and can be copied into a UI task.
      auto apply = [](const std::vector<uint8_t>& png) {
        uint32_t width = 0;
        uint32_t height = 0;
        std::vector<uint8_t> pixels;
        return png_decode_bgra(png.data(), png.size(), &width, &height, &pixels) &&
               clipboard_set_image(nullptr, width, height, pixels);
      };
      if (indirect) {
        post_to_ui([png = payload, apply] { apply(png); });
      } else if (apply(payload)) {
        seen_sequence_ = GetClipboardSequenceNumber();
      }
      return;
    }
    case kClipSubBundle: {
      ClipBundle bundle;
      if (!bundle_parse(payload.data(), payload.size(), &bundle)) {
        LOG_WARN("clipboard: bad bundle from peer (%zu bytes)", payload.size());
        return;
      }
      if (!rich_enabled) {
        // With rich formats switched off only the text entries stay. The digest is taken after
        // this filter, so it describes what is really put on the clipboard.
        std::erase_if(bundle, [](const ClipFormat& f) { return f.kind != static_cast<uint8_t>(ClipKind::Text); });
        if (bundle.empty()) return;
      }
      const std::string digest = bundle_digest(bundle);
      if (digest == last_bundle_digest_) return;
      last_bundle_digest_ = digest;
      if (const std::string* text = text_entry(bundle)) last_text_ = *text;
      log_bundle(bundle, "from peer");
      if (indirect) {
        post_to_ui([bundle = std::move(bundle)] { clipboard_set_formats(bundle); });
      } else if (clipboard_set_formats(bundle)) {
        seen_sequence_ = GetClipboardSequenceNumber();
      }
      return;
    }
    default:
      return;
  }
}

bool ClipboardSync::on_file_packet(const std::shared_ptr<Link>& link, const Packet& packet) {
  switch (packet.sub) {
    case kClipSubRead: {
      ClipReadRequest r;
      // A request that does not parse gets no answer, but still counts as handled so that the
      // owner does not pass it on.
      if (parse_clip_read(packet, &r)) source_.enqueue(link, packet.a, r.batch_id, r.index, r.offset, r.length);
      return true;
    }
    case kClipSubData:
      // The payload starts with an 8-byte file offset and the data follows: 1032 bytes carry 1024
      // of data. Shorter payloads are dropped, since the offset could not be read. Nothing here
      // tells which feed asked, so each one is handed the block together with packet.a.
      if (packet.payload.size() >= 8) {
        const uint64_t offset = get_u64(packet.payload.data());
        for (const std::shared_ptr<ClipFeed>& feed : feeds_) {
          feed->on_data(packet.a, offset, packet.payload.data() + 8, packet.payload.size() - 8);
        }
      }
      return true;
    case kClipSubReadFailed:
      for (const std::shared_ptr<ClipFeed>& feed : feeds_) feed->on_read_failed(packet.a);
      return true;
    default:
      return false;
  }
}

void ClipboardSync::take_file_events(std::vector<ClipFileEvent>* out) {
  if (!out) return;
  source_.take_file_events(out);
  for (const std::shared_ptr<ClipFeed>& feed : feeds_) feed->take_file_events(out);
}

}  // namespace kelvaron
