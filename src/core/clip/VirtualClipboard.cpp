/*
 * Offers the files of a ClipFeed to other programs as OLE virtual files, whose bytes are fetched
 * only when someone pastes. place_on_clipboard hands a FileDataObject to OLE; a paste first asks
 * it for the descriptors and then for the contents of one index at a time. Each such request opens
 * a stream in the feed and wraps it in a FeedStream, whose last Release removes it from the feed
 * again. g_current keeps one reference to the placed object so that the withdraw functions can
 * recognise it, and the placing thread must have initialised OLE.
 */
#include "core/clip/VirtualClipboard.h"

#include <shlwapi.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/base/Log.h"

namespace kelvaron {
namespace {

using Microsoft::WRL::ComPtr;

constexpr ULONG kCopyBufferBytes = 262144;

// The object this process last put on the clipboard. UI thread only.
FileDataObject* g_current = nullptr;

using IncrementMtaUsageFn = HRESULT(WINAPI*)(CO_MTA_USAGE_COOKIE*);

// Keeps the multithreaded apartment alive for the rest of the process, so
// that streams can live there whatever the other threads do. Once.
bool mta_available() {
  // The lambda runs once and its result is kept, a failure included.
  static const bool available = [] {
    HMODULE ole = GetModuleHandleW(L"ole32.dll");
    if (!ole) ole = LoadLibraryExW(L"ole32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    auto increment = ole ? reinterpret_cast<IncrementMtaUsageFn>(GetProcAddress(ole, "CoIncrementMTAUsage")) : nullptr;
    if (!increment) return false;
    // The cookie would only serve to undo the increment. It is dropped, so the apartment lasts
    // until the process ends.
    CO_MTA_USAGE_COOKIE cookie = nullptr;
    return SUCCEEDED(increment(&cookie));
  }();
  return available;
}

// Registers the stream in the multithreaded apartment and returns the
// interface the calling (UI) thread may hand out.
HRESULT stream_from_mta(IStream* stream, IStream** out) {
  *out = nullptr;
  // Without that apartment the registrar thread below would have no COM apartment to marshal from.
  if (!mta_available()) return CO_E_NOTINITIALIZED;
  IStream* marshalled = nullptr;
  HRESULT hr = E_FAIL;
  // A thread that never initialised COM belongs to the multithreaded
  // apartment while it exists; it only marshals and ends.
  std::thread registrar([&] { hr = CoMarshalInterThreadInterfaceInStream(IID_IStream, stream, &marshalled); });
  // The thread writes hr and marshalled through references, so both may be read only after the
  // join.
  registrar.join();
  if (FAILED(hr)) return hr;
  // Also releases the marshalling stream. A caller in a single-threaded apartment gets a proxy, so
  // calls on the stream run in the multithreaded apartment and not on the caller's thread.
  return CoGetInterfaceAndReleaseStream(marshalled, IID_IStream, reinterpret_cast<void**>(out));
}

HGLOBAL zeroed_block(size_t size) { return GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size); }

}  // namespace

UINT clip_format_descriptor() {
  static const UINT format = RegisterClipboardFormatW(CFSTR_FILEDESCRIPTORW);
  return format;
}

UINT clip_format_contents() {
  static const UINT format = RegisterClipboardFormatW(CFSTR_FILECONTENTS);
  return format;
}

UINT clip_format_drop_effect() {
  static const UINT format = RegisterClipboardFormatW(CFSTR_PREFERREDDROPEFFECT);
  return format;
}

// ---- FileDataObject

FileDataObject::FileDataObject(std::shared_ptr<ClipFeed> feed) : feed_(std::move(feed)) {}

// IUnknown is answered through IDataObject each time, because COM compares that pointer to decide
// whether two interfaces belong to the same object.
HRESULT FileDataObject::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IDataObject) {
    *out = static_cast<IDataObject*>(this);
  } else if (iid == __uuidof(IDataObjectAsyncCapability)) {
    *out = static_cast<IDataObjectAsyncCapability*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG FileDataObject::AddRef() { return ++refs_; }

ULONG FileDataObject::Release() {
  // The count is copied first because no member may be read after the delete.
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT FileDataObject::descriptor(STGMEDIUM* medium) const {
  const std::vector<ClipItem>& items = feed_->items();
  // The group structure is a count followed by the descriptors, so the size is one UINT plus one
  // descriptor per item. The position in this array is the index that contents() later receives.
  HGLOBAL block = zeroed_block(sizeof(UINT) + sizeof(FILEDESCRIPTORW) * items.size());
  if (!block) return E_OUTOFMEMORY;
  auto* group = static_cast<FILEGROUPDESCRIPTORW*>(GlobalLock(block));
  if (!group) {
    GlobalFree(block);
    return E_OUTOFMEMORY;
  }
  group->cItems = static_cast<UINT>(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const ClipItem& item = items[i];
    FILEDESCRIPTORW& d = group->fgd[i];
    d.dwFlags = kFileDescriptorFlags;
    d.dwFileAttributes = item.attributes;
    d.ftLastWriteTime.dwLowDateTime = static_cast<DWORD>(item.mtime);
    d.ftLastWriteTime.dwHighDateTime = static_cast<DWORD>(item.mtime >> 32);
    // Windows wants 64-bit values as two halves: a size of 5 GiB, 0x140000000, becomes high 1 and
    // low 0x40000000. The modification time is split the same way, so it must be in FILETIME
    // units.
    d.nFileSizeHigh = static_cast<DWORD>(item.size >> 32);
    d.nFileSizeLow = static_cast<DWORD>(item.size);
    // At most 259 characters are copied into the 260 of cFileName. The block was zero-filled, so
    // the last one stays as terminator.
    const size_t n = std::min<size_t>(item.name.size(), MAX_PATH - 1);
    memcpy(d.cFileName, item.name.data(), n * sizeof(wchar_t));
  }
  GlobalUnlock(block);
  // The block now belongs to the caller, who frees it with ReleaseStgMedium.
  medium->tymed = TYMED_HGLOBAL;
  medium->hGlobal = block;
  return S_OK;
}

HRESULT FileDataObject::contents(LONG index, STGMEDIUM* medium) const {
  if (index < 0) return DV_E_LINDEX;
  const uint32_t id = feed_->open_stream(static_cast<uint32_t>(index));
  // An id of 0 means that the feed opened no stream, and the call ends before the item is looked
  // up.
  if (id == 0) return DV_E_LINDEX;
  auto* stream = new FeedStream(feed_, id, feed_->items()[static_cast<size_t>(index)]);
  IStream* handed = nullptr;
  const HRESULT hr = stream_from_mta(stream, &handed);
  // Gives up the creator's reference. After a success the marshalled interface keeps the stream
  // alive; if marshalling failed, this is the last reference and the stream leaves the feed.
  stream->Release();
  if (FAILED(hr)) {
    LOG_WARN("clip: stream registration failed (0x%08lx)", static_cast<unsigned long>(hr));
    return hr;
  }
  medium->tymed = TYMED_ISTREAM;
  medium->pstm = handed;
  return S_OK;
}

HRESULT FileDataObject::GetData(FORMATETC* format, STGMEDIUM* medium) {
  if (!format || !medium) return E_INVALIDARG;
  // Clearing first means that a failed call leaves an empty medium, and that no pUnkForRelease is
  // set when one is filled.
  ZeroMemory(medium, sizeof *medium);
  // tymed is a set of bits, so a caller that accepts several media is served as long as the right
  // one is among them.
  if (format->cfFormat == clip_format_descriptor() && (format->tymed & TYMED_HGLOBAL)) return descriptor(medium);
  if (format->cfFormat == clip_format_drop_effect() && (format->tymed & TYMED_HGLOBAL)) {
    HGLOBAL block = zeroed_block(sizeof(DWORD));
    if (!block) return E_OUTOFMEMORY;
    // This tells the paste target to copy, not to move.
    auto* effect = static_cast<DWORD*>(GlobalLock(block));
    if (!effect) {
      GlobalFree(block);
      return E_OUTOFMEMORY;
    }
    *effect = DROPEFFECT_COPY;
    GlobalUnlock(block);
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = block;
    return S_OK;
  }
  if (format->cfFormat == clip_format_contents() && (format->tymed & TYMED_ISTREAM)) {
    return contents(format->lindex, medium);
  }
  return DV_E_FORMATETC;
}

HRESULT FileDataObject::GetDataHere(FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }

// Applies the same format and medium tests as GetData but builds nothing. It does not look at
// lindex, so a contents request for a bad index is refused only by GetData.
HRESULT FileDataObject::QueryGetData(FORMATETC* format) {
  if (!format) return E_INVALIDARG;
  if (format->cfFormat == clip_format_descriptor() || format->cfFormat == clip_format_drop_effect()) {
    return (format->tymed & TYMED_HGLOBAL) ? S_OK : DV_E_TYMED;
  }
  if (format->cfFormat == clip_format_contents()) return (format->tymed & TYMED_ISTREAM) ? S_OK : DV_E_TYMED;
  return DV_E_FORMATETC;
}

HRESULT FileDataObject::GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) {
  if (!in || !out) return E_INVALIDARG;
  *out = *in;
  // The data does not depend on a target device, so the canonical form has none.
  out->ptd = nullptr;
  return DATA_S_SAMEFORMATETC;
}

HRESULT FileDataObject::SetData(FORMATETC*, STGMEDIUM* medium, BOOL release) {
  // What the target sends is ignored, but with release set the medium has become this object's
  // property and must be freed here.
  if (release && medium) ReleaseStgMedium(medium);
  return S_OK;
}

HRESULT FileDataObject::EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (direction != DATADIR_GET) return E_NOTIMPL;
  const FORMATETC formats[] = {
      {static_cast<CLIPFORMAT>(clip_format_descriptor()), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL},
      {static_cast<CLIPFORMAT>(clip_format_contents()), nullptr, DVASPECT_CONTENT, -1, TYMED_ISTREAM},
      {static_cast<CLIPFORMAT>(clip_format_drop_effect()), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL},
  };
  // The count must match the array above, and the array must list the formats that GetData serves.
  return SHCreateStdEnumFmtEtc(3, formats, out);
}

HRESULT FileDataObject::DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) { return OLE_E_ADVISENOTSUPPORTED; }
HRESULT FileDataObject::DUnadvise(DWORD) { return OLE_E_ADVISENOTSUPPORTED; }
HRESULT FileDataObject::EnumDAdvise(IEnumSTATDATA**) { return OLE_E_ADVISENOTSUPPORTED; }

HRESULT FileDataObject::SetAsyncMode(BOOL) { return S_OK; }

// Reports asynchronous transfer whatever SetAsyncMode was given, so a target may extract the files
// on a background thread.
HRESULT FileDataObject::GetAsyncMode(BOOL* async) {
  if (!async) return E_INVALIDARG;
  *async = TRUE;
  return S_OK;
}

// Only sets the flag that InOperation reports until EndOperation clears it. GetData works without
// it.
HRESULT FileDataObject::StartOperation(IBindCtx*) {
  in_operation_ = TRUE;
  return S_OK;
}

HRESULT FileDataObject::InOperation(BOOL* in_operation) {
  if (!in_operation) return E_INVALIDARG;
  *in_operation = in_operation_;
  return S_OK;
}

HRESULT FileDataObject::EndOperation(HRESULT, IBindCtx*, DWORD) {
  in_operation_ = FALSE;
  return S_OK;
}

// ---- FeedStream

FeedStream::FeedStream(std::shared_ptr<ClipFeed> feed, uint32_t stream_id, const ClipItem& item)
    : feed_(std::move(feed)), stream_id_(stream_id), name_(clip_leaf_name(item.name)), size_(item.size),
      mtime_(item.mtime), attributes_(item.attributes) {}

HRESULT FeedStream::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_ISequentialStream || iid == IID_IStream) {
    *out = static_cast<IStream*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG FeedStream::AddRef() { return ++refs_; }

ULONG FeedStream::Release() {
  const ULONG left = --refs_;
  if (left == 0) {
    // Must come before the delete, since it uses feed_ and stream_id_. From here on the id is no
    // longer valid for reads.
    feed_->erase_stream(stream_id_);
    delete this;
  }
  return left;
}

HRESULT FeedStream::Read(void* buffer, ULONG length, ULONG* read) {
  if (!buffer) return STG_E_INVALIDPOINTER;
  size_t got = 0;
  const bool ok = feed_->read(stream_id_, static_cast<uint8_t*>(buffer), length, &got);
  // Counted before the result is checked, so bytes delivered ahead of a failure still move the
  // position. A request for 100 bytes that yields 40 returns S_FALSE with 40.
  position_ += got;
  if (read) *read = static_cast<ULONG>(got);
  if (!ok) return STG_E_READFAULT;
  return got == length ? S_OK : S_FALSE;
}

HRESULT FeedStream::Write(const void*, ULONG, ULONG*) { return STG_E_ACCESSDENIED; }

// Serves callers that ask for the position or seek to where they already are. At byte 500 of 1000,
// 500 from the start, 0 from here and -500 from the end succeed, while 0 from the start fails.
// Negative moves work because the unsigned addition wraps.
HRESULT FeedStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) {
  const uint64_t here = position_.load();
  uint64_t base = 0;
  switch (origin) {
    case STREAM_SEEK_SET: base = 0; break;
    case STREAM_SEEK_CUR: base = here; break;
    case STREAM_SEEK_END: base = size_; break;
    default: return STG_E_INVALIDFUNCTION;
  }
  // The stream only moves forward as it is read: a seek must land where it is.
  if (base + static_cast<uint64_t>(move.QuadPart) != here) return STG_E_INVALIDFUNCTION;
  if (position) position->QuadPart = here;
  return S_OK;
}

HRESULT FeedStream::SetSize(ULARGE_INTEGER) { return STG_E_INVALIDFUNCTION; }

HRESULT FeedStream::CopyTo(IStream* target, ULARGE_INTEGER length, ULARGE_INTEGER* read, ULARGE_INTEGER* written) {
  if (!target) return STG_E_INVALIDPOINTER;
  std::vector<uint8_t> buffer(kCopyBufferBytes);
  uint64_t left = length.QuadPart;
  uint64_t total_read = 0;
  uint64_t total_written = 0;
  HRESULT result = S_OK;
  while (left > 0) {
    // The minimum is taken in 64 bits before narrowing, so a very large length meaning
    // "everything" is not truncated. With full reads, 600,000 bytes go as 262,144, 262,144 and
    // 75,712.
    const ULONG want = static_cast<ULONG>(std::min<uint64_t>(left, kCopyBufferBytes));
    ULONG got = 0;
    const HRESULT hr = Read(buffer.data(), want, &got);
    if (FAILED(hr)) {
      result = hr;
      break;
    }
    // Nothing more to read ends the copy with S_OK, even if fewer bytes than requested were
    // copied. The caller sees this from the totals.
    if (got == 0) break;
    total_read += got;
    ULONG put = 0;
    const HRESULT wr = target->Write(buffer.data(), got, &put);
    // Added before the error check, so the totals stay correct when a write fails part of the way.
    total_written += put;
    if (FAILED(wr)) {
      result = wr;
      break;
    }
    if (got == left) break;
    left -= got;
  }
  if (read) read->QuadPart = total_read;
  if (written) written->QuadPart = total_written;
  return result;
}

// Nothing is ever written to this stream, so there is nothing to commit.
HRESULT FeedStream::Commit(DWORD) { return S_OK; }
HRESULT FeedStream::Revert() { return STG_E_INVALIDFUNCTION; }
HRESULT FeedStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return STG_E_INVALIDFUNCTION; }
HRESULT FeedStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return STG_E_INVALIDFUNCTION; }

HRESULT FeedStream::Stat(STATSTG* stat, DWORD flags) {
  if (!stat) return STG_E_INVALIDPOINTER;
  ZeroMemory(stat, sizeof *stat);
  stat->type = STGTY_STREAM;
  // This is the size from the file list, not the number of bytes read so far.
  stat->cbSize.QuadPart = size_;
  stat->mtime.dwLowDateTime = static_cast<DWORD>(mtime_);
  stat->mtime.dwHighDateTime = static_cast<DWORD>(mtime_ >> 32);
  if (!(flags & STATFLAG_NONAME)) {
    // The name is allocated with the COM task allocator, and the caller frees it with
    // CoTaskMemFree. STATFLAG_NONAME skips that allocation.
    const HRESULT hr = SHStrDupW(name_.c_str(), &stat->pwcsName);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT FeedStream::Clone(IStream** out) {
  if (out) *out = nullptr;
  return E_NOTIMPL;
}

// ---- Placing

bool place_on_clipboard(const std::shared_ptr<ClipFeed>& feed) {
  if (!feed || feed->items().empty()) return false;
  auto* object = new FileDataObject(feed);
  HRESULT hr = E_FAIL;
  for (int i = 0; i < kOleSetClipboardTries; ++i) {
    hr = OleSetClipboard(static_cast<IDataObject*>(object));
    // Only a clipboard held open by someone else is worth another try; any other result ends the
    // loop at once.
    if (hr != CLIPBRD_E_CANT_OPEN) break;
    Sleep(kOleSetClipboardRetryMs);
  }
  if (SUCCEEDED(hr)) {
    // g_current gets a reference of its own. The previous object is released only after the new
    // one is placed, and lives on if a paste still holds it.
    object->AddRef();
    if (g_current) g_current->Release();
    g_current = object;
  } else {
    LOG_WARN("clip: OleSetClipboard failed (0x%08lx)", static_cast<unsigned long>(hr));
  }
  // Drops the creator's reference. After a failure this is normally the last one and destroys the
  // object, while g_current still holds the earlier one.
  object->Release();
  return SUCCEEDED(hr);
}

void withdraw_from_clipboard(const std::shared_ptr<ClipFeed>& feed) {
  // Compares the feed, so a late withdrawal of an old feed does not remove a newer one that has
  // taken its place.
  if (g_current && g_current->feed() == feed) withdraw_current_from_clipboard();
}

void withdraw_current_from_clipboard() {
  if (!g_current) return;
  // Another program may have replaced the content since, and clearing would then delete its data.
  // The test is for S_OK exactly because "not current" is S_FALSE, which also counts as success.
  if (OleIsCurrentClipboard(static_cast<IDataObject*>(g_current)) == S_OK) OleSetClipboard(nullptr);
  FileDataObject* old = g_current;
  // Cleared before the Release, so the global never points to a destroyed object. Streams already
  // handed out hold the feed themselves and do not depend on this object.
  g_current = nullptr;
  old->Release();
}

}  // namespace kelvaron
