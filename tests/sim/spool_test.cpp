// The outputs' spool on a disk that fills: whatever the file cannot take
// goes to memory after what it took whole, so the text comes back complete
// and in order (a JSON document or an HTML page with a piece missing would
// still be written, and read as a different run).  The disk is a stdio
// stream over a string that takes at most `capacity` bytes, a short write
// first and then ENOSPC, as a full file system does.
#include "outputs/spool.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace sim::outputs {
namespace {

struct Disk {
  std::string bytes;
  std::size_t capacity = 0;
  std::size_t pos = 0;
  int failedWrites = 0;
};

ssize_t DiskWrite(void* cookie, const char* buf, size_t size) {
  auto* d = static_cast<Disk*>(cookie);
  const std::size_t room = d->pos < d->capacity ? d->capacity - d->pos : 0;
  const std::size_t n = std::min(room, size);
  if (n == 0) {
    ++d->failedWrites;
    errno = ENOSPC;
    return -1;
  }
  if (d->bytes.size() < d->pos + n) d->bytes.resize(d->pos + n);
  d->bytes.replace(d->pos, n, buf, n);
  d->pos += n;
  return static_cast<ssize_t>(n);
}

ssize_t DiskRead(void* cookie, char* buf, size_t size) {
  auto* d = static_cast<Disk*>(cookie);
  const std::size_t n = d->pos < d->bytes.size() ? std::min(size, d->bytes.size() - d->pos) : 0;
  std::memcpy(buf, d->bytes.data() + d->pos, n);
  d->pos += n;
  return static_cast<ssize_t>(n);
}

int DiskSeek(void* cookie, off64_t* offset, int whence) {
  auto* d = static_cast<Disk*>(cookie);
  const off64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? static_cast<off64_t>(d->pos)
                                            : static_cast<off64_t>(d->bytes.size());
  if (base + *offset < 0) return -1;
  d->pos = static_cast<std::size_t>(base + *offset);
  *offset = static_cast<off64_t>(d->pos);
  return 0;
}

std::FILE* OpenDisk(Disk* d) {
  return fopencookie(d, "w+", cookie_io_functions_t{DiskRead, DiskWrite, DiskSeek, nullptr});
}

std::string Written(Spool& spool) {
  Capture out;
  spool.WriteTo(out.file());
  return out.Text();
}

struct FillCase {
  const char* name;
  std::size_t capacity;
  std::size_t onDisk;  // bytes the disk holds of the texts, whole texts only
};

class SpoolFills : public testing::TestWithParam<FillCase> {};

const std::vector<std::string> kTexts = {"first record\n", "second, longer record\n", "third\n",
                                         "fourth record\n"};

TEST_P(SpoolFills, GivesBackEveryTextInOrder) {
  Disk disk;
  disk.capacity = GetParam().capacity;
  Spool spool(OpenDisk(&disk));
  std::string all;
  for (const std::string& t : kTexts) {
    spool.Add(t);
    all += t;
  }
  EXPECT_EQ(Written(spool), all);
  EXPECT_EQ(disk.bytes.substr(0, GetParam().onDisk), all.substr(0, GetParam().onDisk));
}

INSTANTIATE_TEST_SUITE_P(Disks, SpoolFills,
                         testing::Values(FillCase{"RoomForAll", 1 << 20, 55},
                                         FillCase{"FullFromTheStart", 0, 0},
                                         // The second text is cut short on the disk: it and all
                                         // after it come from memory.
                                         FillCase{"FillsInTheSecondText", 20, 13},
                                         FillCase{"FillsExactlyAfterTheSecondText", 35, 35}),
                         [](const auto& info) { return std::string(info.param.name); });

// Space that comes free after a failed write does not take the texts after
// it out of turn.
TEST(Spool, SpaceFreedLaterKeepsTheOrder) {
  Disk disk;
  disk.capacity = 5;
  Spool spool(OpenDisk(&disk));
  spool.Add("aaaaaaaa");
  disk.capacity = 1 << 20;
  spool.Add("bbbb");
  EXPECT_EQ(Written(spool), "aaaaaaaabbbb");
}

TEST(Spool, WithoutAFileEverythingIsKeptInMemory) {
  Spool spool(nullptr);
  spool.Add("one ");
  spool.Add("two");
  EXPECT_EQ(Written(spool), "one two");
}

// A spool is used again run after run: what a run wrote (also what went to
// memory when the disk was full) is gone after Clear, and the next run's
// texts come back alone, from a disk with room again.
TEST(Spool, ClearStartsAgainFromAnEmptySpool) {
  Disk disk;
  disk.capacity = 10;
  Spool spool(OpenDisk(&disk));
  spool.Add("run one, long enough to fill the disk");
  EXPECT_EQ(Written(spool), "run one, long enough to fill the disk");
  spool.Clear();
  disk.capacity = 1 << 20;
  spool.Add("run two");
  EXPECT_EQ(Written(spool), "run two");
  EXPECT_EQ(disk.bytes.substr(0, 7), "run two");
  spool.Clear();
  EXPECT_EQ(Written(spool), "");
}

TEST(Spool, WritingTwiceGivesTheSameText) {
  Disk disk;
  disk.capacity = 1 << 20;
  Spool spool(OpenDisk(&disk));
  spool.Add("once");
  EXPECT_EQ(Written(spool), "once");
  EXPECT_EQ(Written(spool), "once");
}

}  // namespace
}  // namespace sim::outputs
