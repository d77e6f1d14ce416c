/*
 * Exercises a clipboard data object that offers remote files, from its list of formats down to the
 * bytes of a file's stream. The fixture builds a feed of three items, a folder and two files, and
 * gives it a sender that queues requests for a worker thread; that thread passes the bytes back to
 * the feed. The peer holds the feed weakly and drops a request when it has none, so the feed must
 * be attached before a test reads. Item indexes count the folder too, which is why the contents
 * are keyed 1 and 2.
 */
#include <gtest/gtest.h>

#include <wrl/client.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/clip/ClipWire.h"
#include "core/clip/VirtualClipboard.h"
#include "support/ClipTestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using Microsoft::WRL::ComPtr;

namespace {

// Answers a feed's read requests from in-memory contents on a thread of its
// own, as the peer's source would.
class ContentPeer {
 public:
  // The thread starts in the body, when the mutex, queue and flag it uses are already constructed.
  // From then on contents_ is touched by the worker alone and needs no lock.
  explicit ContentPeer(std::map<uint32_t, std::string> contents) : contents_(std::move(contents)) {
    thread_ = std::thread([this] { run(); });
  }
  // The flag is set under the mutex so that the worker cannot miss it between testing its
  // condition and going to sleep. The join is required: destroying a joinable std::thread ends the
  // process. Requests still queued are dropped, since run() looks at stop_ first.
  ~ContentPeer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Written without the mutex, so call it before the feed sends anything: run() reads feed_ only
  // after taking a packet, and the queue's lock then orders this write before that read.
  void attach(const std::shared_ptr<ClipFeed>& feed) { feed_ = feed; }
  // The returned callable holds a plain pointer to this peer, which must outlive each use of it.
  // It only queues the packet; the data comes later from run().
  ClipSender sender() {
    return [this](Packet&& p) {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(p));
      wake_.notify_all();
      return true;
    };
  }

 private:
  void run() {
    for (;;) {
      Packet p;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        p = std::move(queue_.front());
        queue_.pop_front();
      }
      // The mutex is already released here, so a feed that sends its next request from within
      // on_data can queue it without a deadlock.
      ClipReadRequest r;
      std::shared_ptr<ClipFeed> feed = feed_.lock();
      if (!feed || !parse_clip_read(p, &r)) continue;
      // An index without contents, such as the folder's 0, gives an empty string; end is then 0
      // and no data is sent.
      const std::string& data = contents_[r.index];
      // Cuts the request to what exists: for "hello world", offset 5 and length 32 give min(11,
      // 37) = 11, so six bytes go out.
      const size_t end = std::min<size_t>(data.size(), r.offset + r.length);
      // Sends at most 262144 bytes at a time, each chunk with its offset in the whole file: 300000
      // bytes from 0 go out as 262144 at 0 and 37856 at 262144.
      for (size_t at = r.offset; at < end; at += 262144) {
        const size_t n = std::min<size_t>(262144, end - at);
        feed->on_data(p.a, at, reinterpret_cast<const uint8_t*>(data.data()) + at, n);
      }
    }
  }

  std::map<uint32_t, std::string> contents_;
  std::weak_ptr<ClipFeed> feed_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Packet> queue_;
  bool stop_ = false;
  std::thread thread_;
};

class VirtualClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::clip_ui_up();
    // The sizes 11 and 3 are the lengths of the peer's two strings. Keep them equal, or a stream
    // would announce a size that the peer's data does not match.
    feed_ = std::make_shared<ClipFeed>(5, 0,
                                       std::vector<ClipItem>{{L"docs", 0, 111, 0x10},
                                                             {L"docs\\a.txt", 11, 0x01D9000011112222ull, 0x21},
                                                             {L"docs\\b.bin", 3, 333, 0x20}},
                                       peer_.sender());
    peer_.attach(feed_);
    // Attach takes over the reference the new object starts with; plain assignment would add
    // another that nobody releases.
    object_.Attach(new FileDataObject(feed_));
  }

  FORMATETC format(UINT cf, DWORD tymed, LONG index = -1) {
    return FORMATETC{static_cast<CLIPFORMAT>(cf), nullptr, DVASPECT_CONTENT, index, tymed};
  }

  // Declared first and therefore destroyed last: the feed's sender points into the peer.
  ContentPeer peer_{{{1, "hello world"}, {2, "xyz"}}};
  std::shared_ptr<ClipFeed> feed_;
  ComPtr<FileDataObject> object_;
};

}  // namespace

TEST_F(VirtualClipboardTest, DescriptorListsFolderAndFiles) {
  FORMATETC f = format(clip_format_descriptor(), TYMED_HGLOBAL);
  STGMEDIUM medium{};
  ASSERT_EQ(object_->GetData(&f, &medium), S_OK);
  ASSERT_EQ(medium.tymed, static_cast<DWORD>(TYMED_HGLOBAL));
  // A 4-byte count and three descriptors of 592 bytes make 1780 bytes.
  EXPECT_EQ(GlobalSize(medium.hGlobal), 4u + 592u * 3);
  auto* group = static_cast<FILEGROUPDESCRIPTORW*>(GlobalLock(medium.hGlobal));
  ASSERT_EQ(group->cItems, 3u);
  EXPECT_STREQ(group->fgd[0].cFileName, L"docs");
  EXPECT_EQ(group->fgd[0].dwFileAttributes, 0x10u);
  EXPECT_EQ(group->fgd[0].nFileSizeLow, 0u);
  EXPECT_STREQ(group->fgd[1].cFileName, L"docs\\a.txt");
  EXPECT_EQ(group->fgd[1].dwFlags, 0x80004064u);
  EXPECT_EQ(group->fgd[1].nFileSizeLow, 11u);
  // The time 0x01D9000011112222 has two different halves, so swapping them would show here.
  EXPECT_EQ(group->fgd[1].ftLastWriteTime.dwHighDateTime, 0x01D90000u);
  EXPECT_EQ(group->fgd[1].ftLastWriteTime.dwLowDateTime, 0x11112222u);
  GlobalUnlock(medium.hGlobal);
  // After a successful GetData the caller owns the memory, and it must be freed before medium is
  // filled again below.
  ReleaseStgMedium(&medium);

  FORMATETC effect = format(clip_format_drop_effect(), TYMED_HGLOBAL);
  ASSERT_EQ(object_->GetData(&effect, &medium), S_OK);
  EXPECT_EQ(*static_cast<DWORD*>(GlobalLock(medium.hGlobal)), static_cast<DWORD>(DROPEFFECT_COPY));
  GlobalUnlock(medium.hGlobal);
  ReleaseStgMedium(&medium);

  ComPtr<IEnumFORMATETC> formats;
  ASSERT_EQ(object_->EnumFormatEtc(DATADIR_GET, &formats), S_OK);
  // One slot more than expected, so a fourth format would show up in n.
  FORMATETC listed[4];
  ULONG n = 0;
  formats->Next(4, listed, &n);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(listed[1].cfFormat, clip_format_contents());
  EXPECT_EQ(listed[1].tymed, static_cast<DWORD>(TYMED_ISTREAM));
  EXPECT_EQ(object_->EnumFormatEtc(DATADIR_SET, &formats), E_NOTIMPL);
}

TEST_F(VirtualClipboardTest, RefusesWhatItDoesNotOffer) {
  STGMEDIUM medium{};
  // Contents are handed out for one file at a time: -1 names no item, 0 is the folder and 3 is one
  // past the last.
  FORMATETC all_items = format(clip_format_contents(), TYMED_ISTREAM, -1);
  EXPECT_EQ(object_->GetData(&all_items, &medium), DV_E_LINDEX);
  FORMATETC folder = format(clip_format_contents(), TYMED_ISTREAM, 0);
  EXPECT_EQ(object_->GetData(&folder, &medium), DV_E_LINDEX);
  FORMATETC past = format(clip_format_contents(), TYMED_ISTREAM, 3);
  EXPECT_EQ(object_->GetData(&past, &medium), DV_E_LINDEX);
  // Right format and item but the wrong medium: GetData and QueryGetData refuse this with
  // different codes.
  FORMATETC as_global = format(clip_format_contents(), TYMED_HGLOBAL, 1);
  EXPECT_EQ(object_->GetData(&as_global, &medium), DV_E_FORMATETC);
  EXPECT_EQ(object_->QueryGetData(&as_global), DV_E_TYMED);
  FORMATETC text = format(CF_UNICODETEXT, TYMED_HGLOBAL);
  EXPECT_EQ(object_->GetData(&text, &medium), DV_E_FORMATETC);
  EXPECT_EQ(object_->QueryGetData(&text), DV_E_FORMATETC);
  EXPECT_EQ(object_->GetData(nullptr, &medium), E_INVALIDARG);
  FORMATETC descriptor = format(clip_format_descriptor(), TYMED_HGLOBAL);
  EXPECT_EQ(object_->QueryGetData(&descriptor), S_OK);
  EXPECT_EQ(object_->DAdvise(&descriptor, 0, nullptr, nullptr), OLE_E_ADVISENOTSUPPORTED);
}

TEST_F(VirtualClipboardTest, StreamReadsSeeksAndStats) {
  STGMEDIUM medium{};
  FORMATETC f = format(clip_format_contents(), TYMED_ISTREAM, 1);
  ASSERT_EQ(object_->GetData(&f, &medium), S_OK);
  ASSERT_EQ(medium.tymed, static_cast<DWORD>(TYMED_ISTREAM));
  IStream* stream = medium.pstm;

  STATSTG stat{};
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, 11u);
  EXPECT_EQ(stat.pwcsName, nullptr);
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_DEFAULT), S_OK);
  EXPECT_STREQ(stat.pwcsName, L"a.txt");
  // The default flag returns an allocated name, the last part of the path, which the caller has to
  // free.
  CoTaskMemFree(stat.pwcsName);

  // A seek succeeds only when its target is the current position, which is still 0 here.
  LARGE_INTEGER move{};
  EXPECT_EQ(stream->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
  move.QuadPart = 1;
  EXPECT_EQ(stream->Seek(move, STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION) << "the stream cannot move";

  char buffer[32] = {};
  ULONG got = 0;
  EXPECT_EQ(stream->Read(buffer, 5, &got), S_OK);
  EXPECT_EQ(std::string(buffer, got), "hello");
  ULARGE_INTEGER where{};
  move.QuadPart = 5;
  EXPECT_EQ(stream->Seek(move, STREAM_SEEK_SET, &where), S_OK);
  EXPECT_EQ(where.QuadPart, 5u);
  move.QuadPart = 0;
  EXPECT_EQ(stream->Seek(move, STREAM_SEEK_CUR, nullptr), S_OK);
  // Five of eleven bytes are read, so six back from the end is 11 - 6 = 5, the current position.
  // The end itself, 11, is refused.
  move.QuadPart = -6;
  EXPECT_EQ(stream->Seek(move, STREAM_SEEK_END, nullptr), S_OK);
  move.QuadPart = 0;
  EXPECT_EQ(stream->Seek(move, STREAM_SEEK_END, nullptr), STG_E_INVALIDFUNCTION);

  EXPECT_EQ(stream->Read(buffer, 32, &got), S_FALSE) << "fewer bytes than asked: the end of the file";
  EXPECT_EQ(std::string(buffer, got), " world");
  EXPECT_EQ(stream->Read(buffer, 32, &got), S_FALSE);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(stream->Write("x", 1, nullptr), STG_E_ACCESSDENIED);
  // Starts non-null, so the null afterwards can only come from Clone.
  IStream* clone = reinterpret_cast<IStream*>(1);
  EXPECT_EQ(stream->Clone(&clone), E_NOTIMPL);
  EXPECT_EQ(clone, nullptr);
  ReleaseStgMedium(&medium);
}

TEST_F(VirtualClipboardTest, CopyToMovesTheWholeFile) {
  STGMEDIUM medium{};
  FORMATETC f = format(clip_format_contents(), TYMED_ISTREAM, 2);
  ASSERT_EQ(object_->GetData(&f, &medium), S_OK);
  ComPtr<IStream> target;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &target), S_OK);
  ULARGE_INTEGER all{}, read{}, written{};
  // Asks for more than the three bytes there are: the copy still returns S_OK, where a short Read
  // returns S_FALSE.
  all.QuadPart = 1000;
  EXPECT_EQ(medium.pstm->CopyTo(target.Get(), all, &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, 3u);
  EXPECT_EQ(written.QuadPart, 3u);
  ReleaseStgMedium(&medium);
}

TEST_F(VirtualClipboardTest, AsyncCapability) {
  ComPtr<IDataObjectAsyncCapability> async;
  ASSERT_EQ(object_.As(&async), S_OK);
  BOOL flag = FALSE;
  EXPECT_EQ(async->GetAsyncMode(&flag), S_OK);
  EXPECT_TRUE(flag);
  EXPECT_EQ(async->StartOperation(nullptr), S_OK);
  EXPECT_EQ(async->InOperation(&flag), S_OK);
  EXPECT_TRUE(flag);
  EXPECT_EQ(async->EndOperation(S_OK, nullptr, DROPEFFECT_COPY), S_OK);
  EXPECT_EQ(async->InOperation(&flag), S_OK);
  EXPECT_FALSE(flag);
  EXPECT_EQ(async->InOperation(nullptr), E_INVALIDARG);
}

TEST_F(VirtualClipboardTest, PlacedAndWithdrawn) {
  ASSERT_TRUE(place_on_clipboard(feed_));
  EXPECT_TRUE(IsClipboardFormatAvailable(clip_format_descriptor()));
  // Another feed's withdrawal leaves this one alone.
  auto other = std::make_shared<ClipFeed>(6, 0, std::vector<ClipItem>{{L"x", 1, 0, 0}}, nullptr);
  withdraw_from_clipboard(other);
  EXPECT_TRUE(IsClipboardFormatAvailable(clip_format_descriptor()));
  withdraw_from_clipboard(feed_);
  EXPECT_FALSE(IsClipboardFormatAvailable(clip_format_descriptor()));
  EXPECT_FALSE(place_on_clipboard(std::make_shared<ClipFeed>(7, 0, std::vector<ClipItem>{}, nullptr)));
}
