// Virtual files on the OLE clipboard: a FileDataObject describes the items of
// one ClipFeed ("FileGroupDescriptorW") and hands out a FeedStream per file
// ("FileContents") whose reads pull the bytes from the peer.
//
// Threads: place_on_clipboard, withdraw_from_clipboard and the FileDataObject
// methods run on the UI thread, which placed the object and serves it. Streams
// are created in the multithreaded apartment and marshalled from there, so the
// pasting application's reads run on COM's worker threads and never block the
// UI thread.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <shldisp.h>
#include <shlobj.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/clip/ClipFeed.h"

namespace kelvaron {

constexpr int kOleSetClipboardTries = 5;
constexpr DWORD kOleSetClipboardRetryMs = 20;
constexpr uint32_t kFileDescriptorFlags = 0x80004064;  // unicode, progress UI, size, write time, attributes

static_assert(sizeof(FILEDESCRIPTORW) == 592);

// The formats, registered once per process.
UINT clip_format_descriptor();
UINT clip_format_contents();
UINT clip_format_drop_effect();

class FileDataObject final : public IDataObject, public IDataObjectAsyncCapability {
 public:
  explicit FileDataObject(std::shared_ptr<ClipFeed> feed);
  const std::shared_ptr<ClipFeed>& feed() const { return feed_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override;
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override;
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) override;
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override;
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override;
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) override;
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD connection) override;
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA** out) override;

  HRESULT STDMETHODCALLTYPE SetAsyncMode(BOOL async) override;
  HRESULT STDMETHODCALLTYPE GetAsyncMode(BOOL* async) override;
  HRESULT STDMETHODCALLTYPE StartOperation(IBindCtx* context) override;
  HRESULT STDMETHODCALLTYPE InOperation(BOOL* in_operation) override;
  HRESULT STDMETHODCALLTYPE EndOperation(HRESULT result, IBindCtx* context, DWORD effects) override;

 private:
  ~FileDataObject() = default;
  HRESULT descriptor(STGMEDIUM* medium) const;
  HRESULT contents(LONG index, STGMEDIUM* medium) const;

  std::atomic<ULONG> refs_{1};
  const std::shared_ptr<ClipFeed> feed_;
  BOOL in_operation_ = FALSE;
};

class FeedStream final : public IStream {
 public:
  FeedStream(std::shared_ptr<ClipFeed> feed, uint32_t stream_id, const ClipItem& item);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG length, ULONG* read) override;
  HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG length, ULONG* written) override;
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override;
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override;
  HRESULT STDMETHODCALLTYPE CopyTo(IStream* target, ULARGE_INTEGER length, ULARGE_INTEGER* read,
                                   ULARGE_INTEGER* written) override;
  HRESULT STDMETHODCALLTYPE Commit(DWORD flags) override;
  HRESULT STDMETHODCALLTYPE Revert() override;
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD type) override;
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER length, DWORD type) override;
  HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD flags) override;
  HRESULT STDMETHODCALLTYPE Clone(IStream** out) override;

 private:
  ~FeedStream() = default;

  std::atomic<ULONG> refs_{1};
  const std::shared_ptr<ClipFeed> feed_;
  const uint32_t stream_id_;
  const std::wstring name_;
  const uint64_t size_;
  const uint64_t mtime_;
  const uint32_t attributes_;
  std::atomic<uint64_t> position_{0};
};

// Puts a FileDataObject for the feed on the clipboard (OleSetClipboard, with
// retries while the clipboard is busy) and makes it the current one. UI thread.
bool place_on_clipboard(const std::shared_ptr<ClipFeed>& feed);

// When the current object is this feed's: takes it off the clipboard if it is
// still there and forgets it. UI thread.
void withdraw_from_clipboard(const std::shared_ptr<ClipFeed>& feed);

// At exit: takes the current object, whichever feed it serves, off the
// clipboard if it is still there and forgets it. UI thread.
void withdraw_current_from_clipboard();

}  // namespace kelvaron
