// Pasting a clipboard file from the peer: the paste client (another process)
// reads a 256 MiB virtual file whose bytes come over a loopback link pair from
// the offering end's file, against raw loopback TCP moving the same bytes in
// the same run. Prints MB/s for both and the ratio paste / raw, and, to tell
// the program's own path from the system's cross-process COM, the same file
// read straight from the taking end's feed in this process, and the same file
// pasted by the same client from a bare IDataObject in this process (the
// file's own stream from the shell, no link): the rate the system's
// cross-process COM allows, which the paste is judged against (goal 0.8).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <ole2.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/UiDispatcher.h"
#include "BenchNet.h"
#include "core/base/ByteOrder.h"
#include "core/clip/ClipFeed.h"
#include "core/clip/ClipSource.h"
#include "core/clip/ClipWire.h"
#include "core/clip/VirtualClipboard.h"
#include "core/link/Link.h"
#include "core/net/Net.h"
#include "engine/clip/ClipboardSync.h"
#include "support/ComStub.h"

using namespace kelvaron;

namespace {

using bench::Clock;
using bench::LinkPair;
using bench::raw_tcp_mbps;
using bench::seconds_since;
// 268,435,456 bytes. Each measurement counts only when exactly this many bytes arrived, so a
// partial read reports 0 and not a flattering rate.
constexpr uint64_t kFileBytes = 256ull << 20;

// Dispatches this thread's messages until done() holds or the time is up. It returns nothing, so a
// caller that must tell success from a timeout has to check the outcome itself.
void pump_for(const std::function<bool()>& done, double seconds) {
  const Clock::time_point start = Clock::now();
  while (!done() && seconds_since(start) < seconds) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // The 5 ms limit makes done() get asked again even when no message comes, as with a process
    // that exits. MWMO_INPUTAVAILABLE also wakes for messages already seen but still queued.
    MsgWaitForMultipleObjectsEx(0, nullptr, 5, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
}


// The folder comes back without its trailing backslash, so callers add their own.
std::wstring exe_dir() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L'\\'));
}

// Writes whole 1 MiB blocks, so size has to be a multiple of 1 MiB for the file to come out at
// exactly that length.
bool make_file(const std::wstring& path, uint64_t size) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  std::vector<uint8_t> block(1 << 20);
  bool ok = true;
  for (uint64_t at = 0; at < size && ok; at += block.size()) {
    // Marks the first byte of each 512-byte sector with the low byte of its sector number: offset
    // 1536 gets 3, and offset 131072 (sector 256) is back at 0.
    for (size_t i = 0; i < block.size(); i += 512) block[i] = static_cast<uint8_t>((at + i) >> 9);
    DWORD wrote = 0;
    // A short write counts as a failure too, and ok then ends the loop.
    ok = WriteFile(f, block.data(), static_cast<DWORD>(block.size()), &wrote, nullptr) && wrote == block.size();
  }
  CloseHandle(f);
  return ok;
}

// Runs the paste client, pumping this (UI) thread meanwhile; its JSON line.
nlohmann::json run_paste_client(const std::wstring& out_path) {
  // The TRUE makes the output handle inheritable; together with the inherit flag of CreateProcessW
  // it lets the client write its JSON straight into the file.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  std::wstring command = L"\"" + exe_dir() + L"\\clip_paste.exe\" --reads 1048576";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line buffer, hence the non-const string and data().
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  // The client holds its own inherited handle by now. This one must be closed before the file is
  // opened again below, because that open does not share writing and would be refused while a
  // writer remains.
  CloseHandle(out);
  if (!started) return nullptr;
  CloseHandle(pi.hThread);
  // The client's COM calls to a data object living on this thread arrive as messages, so a plain
  // blocking wait would leave both processes waiting for each other. The zero timeout only polls
  // the process.
  pump_for([&] { return WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0; }, 600);
  CloseHandle(pi.hProcess);
  HANDLE in = CreateFileW(out_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  std::string text(65536, '\0');
  DWORD got = 0;
  ReadFile(in, text.data(), static_cast<DWORD>(text.size()), &got, nullptr);
  CloseHandle(in);
  text.resize(got);
  // With exceptions off, bad or empty text parses to a discarded value, which is turned into null.
  // Callers therefore need just one is_object() test for every failure.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  return json.is_discarded() ? nlohmann::json(nullptr) : json;
}

// The least data object a file manager pastes one file from: the file's
// descriptor and its contents as the shell's own stream over the file.
class BareFileObject : public kvtest::ComStub<IDataObject, IID_IDataObject> {
 public:
  BareFileObject(std::wstring path, uint64_t size) : path_(std::move(path)), size_(size) {}
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (!format || !medium) return E_INVALIDARG;
    *medium = STGMEDIUM{};
    if (format->cfFormat == descriptor() && (format->tymed & TYMED_HGLOBAL)) {
      // FILEGROUPDESCRIPTORW already has room for one file descriptor, so one item needs no extra
      // space. Zeroed memory leaves the fields that dwFlags does not announce at 0.
      HGLOBAL global = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(FILEGROUPDESCRIPTORW));
      if (!global) return E_OUTOFMEMORY;
      auto* group = static_cast<FILEGROUPDESCRIPTORW*>(GlobalLock(global));
      group->cItems = 1;
      group->fgd[0].dwFlags = FD_FILESIZE | FD_ATTRIBUTES;
      group->fgd[0].dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
      // The size travels as two 32-bit halves; for 256 MiB the high half is 0 and the low half
      // 0x10000000.
      group->fgd[0].nFileSizeHigh = static_cast<DWORD>(size_ >> 32);
      group->fgd[0].nFileSizeLow = static_cast<DWORD>(size_);
      wcscpy(group->fgd[0].cFileName, L"bench.bin");
      GlobalUnlock(global);
      // pUnkForRelease stays null from the reset above, so the receiver owns the memory and frees
      // it with ReleaseStgMedium.
      medium->tymed = TYMED_HGLOBAL;
      medium->hGlobal = global;
      return S_OK;
    }
    // The group has a single item, so 0 is the one valid file index.
    if (format->cfFormat == contents() && (format->tymed & TYMED_ISTREAM) && format->lindex == 0) {
      IStream* stream = nullptr;
      const HRESULT hr = SHCreateStreamOnFileEx(path_.c_str(), STGM_READ | STGM_SHARE_DENY_NONE, FILE_ATTRIBUTE_NORMAL,
                                                FALSE, nullptr, &stream);
      if (FAILED(hr)) return hr;
      // The stream's only reference passes to the receiver; releasing it here would leave the
      // medium with a dead pointer.
      medium->tymed = TYMED_ISTREAM;
      medium->pstm = stream;
      return S_OK;
    }
    return DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
    if (!format) return E_INVALIDARG;
    return format->cfFormat == descriptor() || format->cfFormat == contents() ? S_OK : DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
    if (out) out->ptd = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, IEnumFORMATETC** out) override {
    if (direction != DATADIR_GET) return E_NOTIMPL;
    // The descriptor covers the whole group and so has index -1, while the contents entry names
    // file 0, matching the check in GetData.
    FORMATETC formats[] = {{descriptor(), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL},
                           {contents(), nullptr, DVASPECT_CONTENT, 0, TYMED_ISTREAM}};
    return SHCreateStdEnumFmtEtc(2, formats, out);
  }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
    return OLE_E_ADVISENOTSUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

 private:
  // Registering the same name again returns the same number, so asking at every call is correct
  // and needs no stored state.
  static CLIPFORMAT descriptor() { return static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CFSTR_FILEDESCRIPTORW)); }
  static CLIPFORMAT contents() { return static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CFSTR_FILECONTENTS)); }

  std::wstring path_;
  uint64_t size_;
};

// The paste client reading the file from a bare data object on this
// thread's clipboard; MB/s of its reading, 0 when it did not read it all.
double bare_com_mbps(const std::wstring& file, const std::wstring& json_path) {
  BareFileObject* object = new BareFileObject(file, kFileBytes);
  const HRESULT hr = OleSetClipboard(object);
  // The clipboard took its own reference if the call succeeded. Releasing before the check of hr
  // drops this function's reference on the failure path as well.
  object->Release();
  if (FAILED(hr)) {
    std::printf("clip_paste: the bare data object did not go on the clipboard (0x%08lx)\n",
                static_cast<unsigned long>(hr));
    return 0;
  }
  const nlohmann::json result = run_paste_client(json_path);
  // Takes the object off the clipboard once the client is done, whatever its result was.
  OleSetClipboard(nullptr);
  // The defaults make a missing field fail the test, and the last condition keeps a zero time out
  // of the division. Reading everything in 1000 ms gives 268.4, since MB here means 1e6 bytes.
  if (result.is_object() && result.value("bytes", uint64_t{0}) == kFileBytes && result.value("read_ms", 0.0) > 0)
    return kFileBytes / (result["read_ms"].get<double>() / 1000) / 1e6;
  std::printf("clip_paste: the paste client did not read the bare object's file: %s\n", result.dump().c_str());
  return 0;
}

// The feed and the source without the clipboard and COM: one reader thread
// reads the whole file through ClipFeed::read.
double feed_mbps(const std::wstring& file) {
  LinkPair pair;
  if (!pair.ok) return 0;
  ClipSource source;
  const std::vector<ClipItem> items{{L"bench.bin", kFileBytes, 0, 0}};
  const uint32_t batch = source.add_batch({long_path(file)}, items);
  // The feed's callback holds the link weakly, so the feed does not keep it alive; once the link
  // is gone, the callback reports false.
  std::weak_ptr<Link> host = pair.host;
  auto feed = std::make_shared<ClipFeed>(batch, 0, items, [host](Packet&& p) {
    const std::shared_ptr<Link> link = host.lock();
    return link && link->send(std::move(p));
  });
  std::atomic<bool> stop{false};
  // Plays both ends: data packets arriving at the host link go to the feed, and read requests
  // arriving at the controller link go to the source. It has to run before the first read, since
  // nothing else answers the feed's requests.
  std::thread engine([&] {
    std::vector<Packet> batch_in;
    while (!stop) {
      bool any = false;
      pair.host->drain(&batch_in);
      for (Packet& p : batch_in) {
        any = true;
        // The first 8 bytes are a number handed on separately and the rest is file data. The
        // length check keeps the subtraction from wrapping around.
        if (p.sub == kClipSubData && p.payload.size() >= 8) {
          feed->on_data(p.a, get_u64(p.payload.data()), p.payload.data() + 8, p.payload.size() - 8);
        }
      }
      pair.controller->drain(&batch_in);
      for (Packet& p : batch_in) {
        any = true;
        ClipReadRequest r;
        if (parse_clip_read(p, &r)) source.enqueue(pair.controller, p.a, r.batch_id, r.index, r.offset, r.length);
      }
      if (!any) Sleep(1);
    }
  });
  const uint32_t id = feed->open_stream(0);
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t total = 0;
  const Clock::time_point start = Clock::now();
  while (total < kFileBytes) {
    size_t got = 0;
    if (!feed->read(id, buffer.data(), buffer.size(), &got) || got == 0) break;
    total += got;
  }
  const double elapsed = seconds_since(start);
  // The thread is joined before the source stops, so no request is enqueued after that, and before
  // the locals it captured by reference go away.
  stop = true;
  engine.join();
  source.stop();
  return total == kFileBytes ? total / elapsed / 1e6 : 0;
}

}  // namespace

int main() {
  net_startup();
  SetEnvironmentVariableW(L"KELVARON_CLIP_LOOPBACK", L"1");  // both ends run on this computer
  // Puts this thread in a single-threaded apartment, which OleSetClipboard needs, and is why the
  // waits here pump messages.
  OleInitialize(nullptr);
  if (!ui_dispatcher_start()) {
    std::printf("clip_paste: no UI dispatcher\n");
    return 1;
  }
  wchar_t temp[MAX_PATH];
  // The path ends in a backslash, so the file names are appended directly.
  GetTempPathW(MAX_PATH, temp);
  const std::wstring file = std::wstring(temp) + L"kelvaron-clip-bench.bin";
  const std::wstring json_path = std::wstring(temp) + L"kelvaron-clip-bench.json";
  if (!make_file(file, kFileBytes)) {
    std::printf("clip_paste: cannot write %zu MiB to the temporary folder\n", static_cast<size_t>(kFileBytes >> 20));
    return 1;
  }

  const double raw = raw_tcp_mbps(kFileBytes);
  double paste = 0;
  {
    // Declared before the two ClipboardSync objects, so it outlives them when the scope ends.
    LinkPair pair;
    if (!pair.ok) {
      std::printf("clip_paste: link pair did not connect\n");
      return 1;
    }
    ClipboardSync offering;
    ClipboardSync taking;
    std::atomic<bool> stop{false};
    // The offering end works over the controller link and the taking end over the host link. Every
    // call on either object is made from this thread, from reset() to end().
    std::thread engine([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      offering.reset();
      taking.reset();
      offering.offer_files(pair.controller, {file}, false);
      std::vector<Packet> batch;
      while (!stop) {
        bool any = false;
        pair.host->drain(&batch);
        for (Packet& p : batch) {
          any = true;
          if (p.type == static_cast<uint32_t>(PacketType::Clipboard)) taking.on_remote(pair.host, p, true, true);
          if (p.type == static_cast<uint32_t>(PacketType::File)) taking.on_file_packet(pair.host, p);
        }
        pair.controller->drain(&batch);
        for (Packet& p : batch) {
          any = true;
          if (p.type == static_cast<uint32_t>(PacketType::File)) offering.on_file_packet(pair.controller, p);
        }
        if (!any) Sleep(1);
      }
      taking.end();
      offering.end();
      CoUninitialize();
    });
    // Waits for the file descriptor format to show up on the clipboard, so the client does not
    // start before there is something to paste.
    pump_for([] { return IsClipboardFormatAvailable(clip_format_descriptor()) != FALSE; }, 30);
    const nlohmann::json result = run_paste_client(json_path);
    stop = true;
    engine.join();
    // The condition never holds, so this pumps for the full 0.2 s and dispatches messages still
    // queued after both ends have finished.
    pump_for([] { return false; }, 0.2);
    if (result.is_object() && result["bytes"].get<uint64_t>() == kFileBytes && result["read_ms"].get<double>() > 0) {
      paste = kFileBytes / (result["read_ms"].get<double>() / 1000) / 1e6;
    } else {
      std::printf("clip_paste: the paste client did not read the whole file: %s\n", result.dump().c_str());
    }
  }
  // This and the next measurement read the same temporary file, so it can be deleted only after
  // both.
  const double in_process = feed_mbps(file);
  const double bare = bare_com_mbps(file, json_path);
  DeleteFileW(file.c_str());
  DeleteFileW(json_path.c_str());
  std::printf("clipboard paste of a %llu MiB virtual file over a loopback link pair\n",
              static_cast<unsigned long long>(kFileBytes >> 20));
  std::printf("raw TCP %8.1f MB/s   paste %8.1f MB/s   ratio %.2f\n", raw, paste, raw > 0 ? paste / raw : 0.0);
  std::printf("feed read in this process (no COM) %8.1f MB/s   ratio %.2f\n", in_process,
              raw > 0 ? in_process / raw : 0.0);
  // With bare at 500 and paste at 400 the ratio is 0.80 and the goal is met. A bare rate of 0
  // prints ratio 0.00 and counts as below the goal.
  std::printf("bare IDataObject across processes %8.1f MB/s   clip_paste ratio paste / bare COM: %.2f (%s)\n", bare,
              bare > 0 ? paste / bare : 0.0, bare > 0 && paste >= 0.8 * bare ? "goal 0.8 met" : "below the goal of 0.8");
  ui_dispatcher_shutdown();
  // The exit code tells whether the paste read the whole file; missing the goal does not fail the
  // run.
  return paste > 0 ? 0 : 1;
}
