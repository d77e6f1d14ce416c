#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/base/Hash.h"
#include "core/base/HashedWriter.h"
#include "core/base/Hex.h"
#include "core/base/UniqueHandle.h"
#include "core/base/WorkerThread.h"
#include "support/TestSupport.h"

using namespace kelvaron;

namespace {

// SHA-256 of a million 'a' (the published vector).
constexpr char kMillionA[] = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

std::string finish(void* hash) {
  uint8_t digest[kSha256Bytes];
  if (!BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0))) return {};
  return to_hex(digest, sizeof digest);
}

UniqueHandle create(const std::wstring& path, DWORD access) {
  return UniqueHandle(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A million 'a' in 40 chunks, more than the queue holds, into a file and two
// hashes: the file holds them in order and both hashes give the vector.
void write_million(HashedWriter& writer, const std::wstring& path) {
  UniqueHandle file = create(path, GENERIC_WRITE);
  ASSERT_TRUE(file);
  UniqueHash first = sha256_begin();
  UniqueHash second = sha256_begin();
  const std::string chunk(25000, 'a');
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(writer.write(3, file.get(), first.get(), second.get(), reinterpret_cast<const uint8_t*>(chunk.data()),
                             chunk.size()));
  }
  ASSERT_TRUE(writer.settle(3));
  file.reset();
  EXPECT_EQ(finish(first.get()), kMillionA);
  EXPECT_EQ(finish(second.get()), kMillionA);
  const std::string written = kvtest::read_file(path);
  EXPECT_EQ(written.size(), 1000000u);
  EXPECT_EQ(written.find_first_not_of('a'), std::string::npos);
}

TEST(HashedWriter, WritesAndHashesEveryChunkInOrder) {
  kvtest::TempDir dir;
  HashedWriter writer;
  write_million(writer, dir / L"a.bin");
}

TEST(HashedWriter, WritesOnTheCallersThreadWhenNoWorkerStarts) {
  kvtest::TempDir dir;
  set_worker_start_failure_for_tests(true);
  HashedWriter writer;
  write_million(writer, dir / L"a.bin");
  set_worker_start_failure_for_tests(false);
}

// The caller goes on while a chunk is still being written: a pipe nobody
// reads holds the worker's write, and write() has returned all the same.
TEST(HashedWriter, ReturnsBeforeTheChunkIsWritten) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 4096));
  const UniqueHandle reader(read_end), writer_end(write_end);
  const std::string chunk(4 << 20, 'k');
  std::atomic<bool> returned{false};
  std::atomic<bool> read_before_return{false};
  std::string got;
  // The reader drains the pipe once write() has returned; a write() that
  // waited for its chunk would wait for this reader, which then reads after
  // its safety net and says so.
  std::thread drain([&] {
    const ULONGLONG start = GetTickCount64();
    while (!returned && GetTickCount64() - start < 60000) Sleep(10);
    read_before_return = !returned;
    std::string buffer(65536, '\0');
    while (got.size() < chunk.size()) {
      DWORD n = 0;
      if (!ReadFile(reader.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) || n == 0) break;
      got.append(buffer.data(), n);
    }
  });
  HashedWriter writer;
  UniqueHash hash = sha256_begin();
  EXPECT_TRUE(writer.write(0, writer_end.get(), hash.get(), nullptr, reinterpret_cast<const uint8_t*>(chunk.data()),
                           chunk.size()));
  returned = true;
  EXPECT_TRUE(writer.settle(0));
  drain.join();
  EXPECT_FALSE(read_before_return) << "write() returned only once the chunk was read from the pipe";
  EXPECT_EQ(got.size(), chunk.size());
  EXPECT_EQ(finish(hash.get()), sha256_hex(chunk.data(), chunk.size()));
}

// A write that fails is reported for its tag alone, drops the tag's later
// chunks, and the tag is clean once settled.
TEST(HashedWriter, AFailedWriteStaysWithItsTagUntilSettled) {
  kvtest::TempDir dir;
  ASSERT_TRUE(kvtest::write_file(dir / L"ro.bin", ""));
  const UniqueHandle read_only = create(dir / L"ro.bin", GENERIC_READ);
  UniqueHandle good = create(dir / L"good.bin", GENERIC_WRITE);
  ASSERT_TRUE(read_only && good);
  HashedWriter writer;
  const uint8_t bytes[] = {'a', 'b', 'c'};
  EXPECT_TRUE(writer.write(1, read_only.get(), nullptr, nullptr, bytes, sizeof bytes));
  EXPECT_TRUE(writer.write(2, good.get(), nullptr, nullptr, bytes, sizeof bytes));
  EXPECT_TRUE(writer.settle(2));
  EXPECT_TRUE(writer.failed(1));
  UniqueHash hash = sha256_begin();
  EXPECT_FALSE(writer.write(1, good.get(), hash.get(), nullptr, bytes, sizeof bytes)) << "the tag has failed";
  EXPECT_FALSE(writer.settle(1));
  EXPECT_FALSE(writer.failed(1));
  EXPECT_TRUE(writer.write(1, good.get(), hash.get(), nullptr, bytes, sizeof bytes));
  EXPECT_TRUE(writer.settle(1));
  EXPECT_EQ(finish(hash.get()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(writer.write(kHashedWriterTags, good.get(), nullptr, nullptr, bytes, sizeof bytes));
  good.reset();
  EXPECT_EQ(kvtest::read_file(dir / L"good.bin"), "abcabc");
}

}  // namespace
