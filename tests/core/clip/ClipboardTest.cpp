/*
 * Covers the clipboard layer in two groups. The conversion tests build packed DIBs and bundles in
 * memory and check the pixels or entries that come back, without touching the clipboard. The
 * fixture tests use the real Windows clipboard: the functions under test, a helper process or a
 * second thread put data there, and the test reads it back. The clipboard is shared with other
 * programs of the session, so the fixture empties it around each test and no test may rely on what
 * another left behind.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/clip/ClipWire.h"
#include "core/clip/Clipboard.h"
#include "support/ClipTestSupport.h"
#include "support/TestSupport.h"
#include "support/UiLoop.h"

using namespace kelvaron;
using kvtest::quoted;
using kvtest::run_copier;

namespace {

// A packed DIB: a header of `header_size` bytes (BITMAPINFOHEADER fields first),
// then `rows` as given.
std::string dib(int32_t width, int32_t height, uint16_t bits, const std::string& rows, uint32_t header_size = 40,
                uint32_t compression = BI_RGB) {
  // header_size must be at least 20, because the fields below fill offsets 0 to 19 whatever its
  // value; the rest stays zero. A negative height keeps its two's complement bits and means that
  // the top row is stored first.
  std::string out(header_size, '\0');
  auto* h = reinterpret_cast<uint8_t*>(out.data());
  put_u32(h, header_size);
  put_u32(h + 4, static_cast<uint32_t>(width));
  put_u32(h + 8, static_cast<uint32_t>(height));
  put_u16(h + 12, 1);
  put_u16(h + 14, bits);
  put_u32(h + 16, compression);
  return out + rows;
}

// Byte order is blue, green, red, alpha, as in the rows of a 32-bit DIB.
std::string pixel(uint8_t b, uint8_t g, uint8_t r, uint8_t a) { return std::string{char(b), char(g), char(r), char(a)}; }

bool convert(const std::string& block, uint32_t* w, uint32_t* h, std::vector<uint8_t>* out) {
  return dib_to_bgra(reinterpret_cast<const uint8_t*>(block.data()), block.size(), w, h, out);
}

// TearDown also runs after a failed assertion, so a broken test does not leave its data to the
// next one.
class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::clip_ui_up();
    kvtest::clear_clipboard();
  }
  void TearDown() override { kvtest::clear_clipboard(); }
};

}  // namespace

TEST(ClipDib, TopDownAndBottomUpGiveTheSamePicture) {
  const std::string top = pixel(1, 2, 3, 255) + pixel(4, 5, 6, 255);
  const std::string bottom = pixel(7, 8, 9, 255) + pixel(10, 11, 12, 255);
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> a, b;
  // A positive height stores the bottom row first and a negative one the top row, hence the
  // swapped order of the two blocks.
  ASSERT_TRUE(convert(dib(2, 2, 32, bottom + top), &w, &h, &a));
  ASSERT_TRUE(convert(dib(2, -2, 32, top + bottom), &w, &h, &b));
  EXPECT_EQ(w, 2u);
  EXPECT_EQ(h, 2u);
  EXPECT_EQ(a, b);
  // The output begins with the top row, whichever way the block was stored.
  EXPECT_EQ(std::string(a.begin(), a.begin() + 8), top);
}

TEST(ClipDib, PaddedTwentyFourBitRowsHaveNoSkew) {
  // Width 3: 9 bytes of pixels and 3 of padding per row.
  const std::string row0 = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9) + "PAD";
  const std::string row1 = std::string("\x11\x12\x13\x14\x15\x16\x17\x18\x19", 9) + "pad";
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> out;
  // The row step is (3 * 24 + 31) / 32 * 4 = 12 bytes in integer arithmetic. A step of 9 would
  // start the second row at "PAD". Pixels of 24 bits carry no alpha, so 255 is filled in.
  ASSERT_TRUE(convert(dib(3, -2, 24, row0 + row1), &w, &h, &out));
  const std::vector<uint8_t> expected = {1,    2,    3,    255, 4,    5,    6,    255, 7,    8,    9,    255,
                                         0x11, 0x12, 0x13, 255, 0x14, 0x15, 0x16, 255, 0x17, 0x18, 0x19, 255};
  EXPECT_EQ(out, expected);
}

TEST(ClipDib, AllZeroAlphaRowsBecomeOpaque) {
  const std::string clear_row = pixel(1, 1, 1, 0) + pixel(2, 2, 2, 0);
  const std::string alpha_row = pixel(3, 3, 3, 0) + pixel(4, 4, 4, 128);
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> out;
  // The decision is made per row, not per picture. A row is 8 bytes here, so the alpha bytes are
  // at 3 and 7 for the first row and at 11 and 15 for the second.
  ASSERT_TRUE(convert(dib(2, -2, 32, clear_row + alpha_row), &w, &h, &out));
  EXPECT_EQ(out[3], 255);
  EXPECT_EQ(out[7], 255);
  EXPECT_EQ(out[11], 0) << "a row with some alpha keeps it";
  EXPECT_EQ(out[15], 128);
}

TEST(ClipDib, BitfieldsSkipTheMasks) {
  // With BI_BITFIELDS, three 4-byte colour masks stand between a 40-byte header and the rows. If
  // they were not skipped, the 0x7F filler would come out as the pixel.
  const std::string masks(12, '\x7F');
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> out;
  ASSERT_TRUE(convert(dib(1, 1, 32, masks + pixel(9, 8, 7, 255), 40, BI_BITFIELDS), &w, &h, &out));
  EXPECT_EQ(out, (std::vector<uint8_t>{9, 8, 7, 255}));
}

TEST(ClipDib, RefusesWhatItCannotOrMustNotRead) {
  const std::string one = pixel(1, 2, 3, 4);
  std::string huge_header = dib(1, 1, 32, one);
  // The field is patched afterwards because dib() would allocate a header of whatever size it is
  // given. The value is 16 below 2^32, so adding to it in 32 bits can wrap to a small offset.
  put_u32(reinterpret_cast<uint8_t*>(huge_header.data()), 0xFFFFFFF0u);
  std::string header_past_block = dib(1, 1, 32, one);
  // The block has 40 + 4 = 44 bytes, so a header of 48 would end beyond it.
  put_u32(reinterpret_cast<uint8_t*>(header_past_block.data()), 48);
  // INT_MIN has no positive counterpart in 32 bits, so it cannot be negated like other top-down
  // heights. 0x10000 rows of 0x10000 pixels take 2^34 bytes, which is 0 in 32-bit arithmetic and
  // would seem to fit the 4 bytes present. The 4 x 4 picture needs 64 bytes and also has 4.
  const struct {
    const char* what;
    std::string block;
  } cases[] = {
      {"16-bit", dib(1, 1, 16, "\0\0\0\0")},
      {"8-bit", dib(1, 1, 8, "\0\0\0\0")},
      {"8193 x 4096", dib(8193, 4096, 32, "")},
      {"height INT_MIN", dib(1, INT_MIN, 32, one)},
      {"zero height", dib(1, 0, 32, one)},
      {"negative width", dib(-1, 1, 32, one)},
      {"compressed", dib(1, 1, 32, one, 40, BI_RLE8)},
      {"header size beyond the block", huge_header},
      {"header size past the rows", header_past_block},
      {"rows beyond the block", dib(4, 4, 32, one)},
      {"row count that wraps 32 bits", dib(0x10000, -0x10000, 32, one)},
      {"short header", std::string(39, '\0')},
  };
  for (const auto& c : cases) {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> out;
    EXPECT_FALSE(convert(c.block, &w, &h, &out)) << c.what;
  }
  // The output pointers are null as well, so the refusal has to come before anything is written
  // through them.
  EXPECT_FALSE(dib_to_bgra(nullptr, 0, nullptr, nullptr, nullptr));
}

TEST(ClipBundleTrim, DropsTheFirstLargestNonTextEntry) {
  ClipBundle bundle = {{1, std::string(1u << 20, 't')}, {2, std::string(6u << 20, 'h')}, {3, std::string(6u << 20, 'r')}};
  // 1 + 6 + 6 MiB is over the 12 MiB allowed; without one of the large entries about 7 MiB remain,
  // so a single removal is enough.
  bundle_trim(&bundle);
  ASSERT_EQ(bundle.size(), 2u);
  EXPECT_EQ(bundle[0].kind, 1);
  EXPECT_EQ(bundle[1].kind, 3) << "the first of the two 6 MiB entries goes";

  ClipBundle text_only = {{1, std::string(13u << 20, 'x')}};
  // With no other entry to drop, the text itself is shortened.
  bundle_trim(&text_only);
  ASSERT_EQ(text_only.size(), 1u);
  // The 5 bytes are the entry's kind and length on the wire, so the bundle comes to exactly 12
  // MiB.
  EXPECT_EQ(text_only[0].data.size(), (12u << 20) - 5);
}

TEST_F(ClipboardTest, TextRoundTripsAndIsCutOnACharacterBoundary) {
  const std::string text = "远程 clipboard\r\nline two";
  ASSERT_TRUE(clipboard_set_text(text));
  std::string back;
  ASSERT_TRUE(clipboard_get_text(&back));
  EXPECT_EQ(back, text);

  // 262143 + 2 bytes is one more than the 262,144 allowed. A cut at the limit would split the
  // two-byte character, so all of it goes.
  ASSERT_TRUE(clipboard_set_text(std::string(262143, 'a') + "\xC3\xA9"));
  ASSERT_TRUE(clipboard_get_text(&back));
  EXPECT_EQ(back.size(), 262143u);
  EXPECT_FALSE(clipboard_set_text(""));
}

TEST_F(ClipboardTest, PictureOfAnotherProcessBecomesPng) {
  kvtest::TempDir dir;
  // 3 x 2, 24-bit, bottom-up, padded rows.
  const std::string rows = std::string("\x10\x20\x30\x11\x21\x31\x12\x22\x32", 9) + "xyz" +
                           std::string("\x40\x50\x60\x41\x51\x61\x42\x52\x62", 9) + "XYZ";
  ASSERT_TRUE(kvtest::write_file(dir / L"good.dib", dib(3, 2, 24, rows)));
  ASSERT_EQ(run_copier(L"--dib-file " + quoted(dir / L"good.dib")), 0u);
  std::vector<uint8_t> png;
  ASSERT_TRUE(clipboard_get_image_png(&png));
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> pixels;
  ASSERT_TRUE(png_decode_bgra(png.data(), png.size(), &w, &h, &pixels));
  ASSERT_EQ(w, 3u);
  ASSERT_EQ(h, 2u);
  // The height is positive, so the row stored second is the top one, and its padding must not show
  // up in the pixels.
  const std::vector<uint8_t> top = {0x40, 0x50, 0x60, 255, 0x41, 0x51, 0x61, 255, 0x42, 0x52, 0x62, 255};
  EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.begin() + 12), top);

  // Crafted headers from another process are refused before a pixel is read.
  std::string lying = dib(64, 64, 32, pixel(1, 2, 3, 4));
  ASSERT_TRUE(kvtest::write_file(dir / L"lying.dib", lying));
  // Exit code 0 is asserted first, so that the refusal below is not just the result of a copier
  // that failed.
  ASSERT_EQ(run_copier(L"--dib-file " + quoted(dir / L"lying.dib")), 0u);
  // The header asks for 64 * 64 * 4 = 16384 bytes of rows, and the block holds 4.
  EXPECT_FALSE(clipboard_get_image_png(&png));
  ASSERT_TRUE(kvtest::write_file(dir / L"intmin.dib", dib(1, INT_MIN, 32, pixel(1, 2, 3, 4))));
  ASSERT_EQ(run_copier(L"--dib-file " + quoted(dir / L"intmin.dib")), 0u);
  EXPECT_FALSE(clipboard_get_image_png(&png));
}

TEST_F(ClipboardTest, ImageWrittenHereReadsBack) {
  std::vector<uint8_t> pixels;
  // Values reach at most 11 * 20 + 2 = 222, so no byte wraps and no two pixels are alike. Width
  // and height differ, so swapping them would be noticed.
  for (int i = 0; i < 4 * 3; ++i) {
    const uint8_t v = static_cast<uint8_t>(i * 20);
    pixels.insert(pixels.end(), {v, static_cast<uint8_t>(v + 1), static_cast<uint8_t>(v + 2), 255});
  }
  ASSERT_TRUE(clipboard_set_image(nullptr, 4, 3, pixels));
  std::vector<uint8_t> png;
  ASSERT_TRUE(clipboard_get_image_png(&png));
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> back;
  ASSERT_TRUE(png_decode_bgra(png.data(), png.size(), &w, &h, &back));
  EXPECT_EQ(w, 4u);
  EXPECT_EQ(h, 3u);
  EXPECT_EQ(back, pixels);
  EXPECT_FALSE(clipboard_set_image(nullptr, 8193, 4096, pixels));
  // 12 pixels make 48 bytes, while 4 x 4 pixels need 64.
  EXPECT_FALSE(clipboard_set_image(nullptr, 4, 4, pixels)) << "fewer pixels than the size asks for";
}

TEST_F(ClipboardTest, FileListOfAnotherProcessStopsAt256) {
  std::wstring args = L"--files";
  // Nothing here creates these files; the paths are expected back all the same.
  for (int i = 0; i < 300; ++i) args += L" " + quoted(L"C:\\data\\file" + std::to_wstring(i) + L".txt");
  ASSERT_EQ(run_copier(args), 0u);
  std::vector<std::wstring> paths;
  ASSERT_TRUE(clipboard_get_files(&paths));
  // A longer list is cut, not refused: the first 256 paths stay, in their order.
  ASSERT_EQ(paths.size(), 256u);
  EXPECT_EQ(paths.front(), L"C:\\data\\file0.txt");
  EXPECT_EQ(paths.back(), L"C:\\data\\file255.txt");
}

TEST_F(ClipboardTest, FormatsKeepClipboardOrderAndHonourRich) {
  kvtest::TempDir dir;
  const std::string html = "Version:0.9\r\n<html><body>hi</body></html>";
  ASSERT_TRUE(kvtest::write_file(dir / L"page.html", html));
  // The bundle order expected below, HTML before text, follows the order of these arguments.
  ASSERT_EQ(run_copier(L"--html-file " + quoted(dir / L"page.html") + L" --text hi"), 0u);
  ClipBundle bundle;
  ASSERT_TRUE(clipboard_get_formats(&bundle, true));
  ASSERT_EQ(bundle.size(), 2u);
  EXPECT_EQ(bundle[0].kind, static_cast<uint8_t>(ClipKind::Html));
  EXPECT_EQ(bundle[0].data, html);
  EXPECT_EQ(bundle[1].kind, static_cast<uint8_t>(ClipKind::Text));
  EXPECT_EQ(bundle[1].data, "hi");

  // The clipboard has not changed since the last call; only the flag leaves the HTML out.
  ASSERT_TRUE(clipboard_get_formats(&bundle, false));
  ASSERT_EQ(bundle.size(), 1u);
  EXPECT_EQ(bundle[0].kind, static_cast<uint8_t>(ClipKind::Text));

  // With text over 262,144 bytes the rich versions are not taken.
  ASSERT_TRUE(kvtest::write_file(dir / L"long.txt", std::string(262145, 'x')));
  ASSERT_EQ(run_copier(L"--html-file " + quoted(dir / L"page.html") + L" --text-file " + quoted(dir / L"long.txt")), 0u);
  ASSERT_TRUE(clipboard_get_formats(&bundle, true));
  ASSERT_EQ(bundle.size(), 1u);
  // The text is one byte over the limit and still comes back whole; exceeding it costs only the
  // HTML.
  EXPECT_EQ(bundle[0].data.size(), 262145u);
}

TEST_F(ClipboardTest, BlockSizeLimitsOfRichFormats) {
  // HTML of 8 MiB + 1 whose last byte is 0 is taken as 8 MiB; Biff8 of that
  // size is not.
  ClipBundle bundle = {{static_cast<uint8_t>(ClipKind::Html), std::string(8u << 20, 'h')},
                       {static_cast<uint8_t>(ClipKind::Biff8), std::string((8u << 20) + 1, 'b')},
                       {static_cast<uint8_t>(ClipKind::Text), "t"}};
  ASSERT_TRUE(clipboard_set_formats(bundle));
  ClipBundle back;
  ASSERT_TRUE(clipboard_get_formats(&back, true));
  // The oversized entry is left out alone, and its neighbours keep their order.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].kind, static_cast<uint8_t>(ClipKind::Html));
  EXPECT_EQ(back[0].data.size(), 8u << 20);
  EXPECT_EQ(back[1].kind, static_cast<uint8_t>(ClipKind::Text));

  // Windows raises this number whenever the clipboard changes, emptying included. One entry has an
  // unknown kind and the other no data, so the call has to find that nothing can be written before
  // it empties anything.
  const DWORD before = GetClipboardSequenceNumber();
  EXPECT_FALSE(clipboard_set_formats({{9, "unknown"}, {2, ""}}));
  EXPECT_EQ(GetClipboardSequenceNumber(), before) << "nothing to write leaves the clipboard alone";
}

TEST_F(ClipboardTest, OwnWindowOnAnotherThreadIsRecognised) {
  HWND window = nullptr;
  HANDLE placed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Starts as true so that the check below passes only if the owner thread stored false.
  bool seen_from_owner = true;
  std::thread owner([&] {
    window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    // EmptyClipboard makes the window given to OpenClipboard the owner, and that ownership is what
    // the test is about.
    if (window && OpenClipboard(window)) {
      EmptyClipboard();
      // Four bytes are one UTF-16 unit and its terminator. Once SetClipboardData succeeds the
      // system owns the block, so it is not freed here.
      SetClipboardData(CF_UNICODETEXT, global_copy(L"x", 4, 0));
      CloseClipboard();
    }
    seen_from_owner = clipboard_owned_by_own_window();
    // Signalled after seen_from_owner is stored, so the main thread can read it once its wait
    // succeeds.
    SetEvent(placed);
    MSG msg;
    // The thread must keep handling messages while it waits: emptying the clipboard sends
    // WM_DESTROYCLIPBOARD to the owner window, and the clearing thread could otherwise hang on it.
    while (WaitForSingleObject(done, 0) != WAIT_OBJECT_0) {
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      Sleep(5);
    }
    // Only the thread that created a window can destroy it.
    DestroyWindow(window);
  });
  WaitForSingleObject(placed, 30000);
  EXPECT_TRUE(clipboard_owned_by_own_window());
  EXPECT_FALSE(seen_from_owner) << "the owner's own thread is not 'another thread'";
  kvtest::clear_clipboard();
  // The window still exists here, because done is not set yet; what has ended is its ownership.
  EXPECT_FALSE(clipboard_owned_by_own_window());
  SetEvent(done);
  // The thread polls done and uses locals by reference, so it must end before the handles are
  // closed and the locals go away.
  owner.join();
  CloseHandle(placed);
  CloseHandle(done);
}
