// save_file replaces a target only with a complete file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "container_test_util.h"

namespace quilix::io {
namespace {

using namespace testing;
namespace fs = std::filesystem;

struct SaveTest : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/quilix-save-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  static Bytes slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir;
  OwnedTensor a = owned("a", vec_bytes(64));
  OwnedTensor b = owned("b", vec_bytes(32), 7);
};

TEST_F(SaveTest, AFailedSaveLeavesTheOldFileAndNoTemporary) {
  const std::string path = dir + "/model.qlix";
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  const Bytes before = slurp(path);

  TensorDescriptor head = group_head(1);
  OwnedTensor clash = owned("a", vec_bytes(16));
  struct Case {
    const char* what;
    std::vector<WriteItem> entries;
    std::vector<KvEntry> kv;
    ContainerErrorKind kind;
    uint32_t alignment = kDefaultDataAlignment;
  } cases[] = {
      {"member name taken", {a.member(), composite_member("w", head, {clash.member()})}, {}, ContainerErrorKind::DuplicateTensorName},
      {"bad key-value array after the entries", {a.member(), b.member()},
       {{"mixed", KvValue::array({KvValue::int64(1), KvValue::str("x")})}}, ContainerErrorKind::InvalidFrameHeader},
      {"bad alignment", {a.member()}, {}, ContainerErrorKind::InvalidFrameHeader, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = save_file(path, c.entries, c.kv, {c.alignment, false});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(slurp(path), before);
    EXPECT_EQ(listing(), std::vector<std::string>{"model.qlix"});
  }
  // A failure with no file before leaves none behind either.
  auto r = save_file(dir + "/new.qlix", cases[0].entries, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(listing(), std::vector<std::string>{"model.qlix"});
}

TEST_F(SaveTest, ASuccessfulSaveReplacesTheFileAndKeepsItsPermissions) {
  const std::string path = dir + "/model.qlix";
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  must(save_file(path, std::vector<WriteItem>{b.member()}, {}));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(listing(), std::vector<std::string>{"model.qlix"});
  auto items = must(read_file(slurp(path)));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "b");
}

TEST_F(SaveTest, ThroughASymbolicLinkTheLinkStays) {
  const std::string real = dir + "/real.qlix", link = dir + "/link.qlix";
  must(save_file(real, std::vector<WriteItem>{a.member()}, {}));
  fs::create_symlink(real, link);
  must(save_file(link, std::vector<WriteItem>{b.member()}, {}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(must(read_file(slurp(real))).at(0).name, "b");
}

TEST_F(SaveTest, ALinkToAFileNotYetThereCreatesIt) {
  const std::string real = dir + "/real.qlix", link = dir + "/link.qlix";
  fs::create_symlink(real, link);
  must(save_file(link, std::vector<WriteItem>{a.member()}, {}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(must(read_file(slurp(real))).at(0).name, "a");
}

TEST_F(SaveTest, APipeIsWrittenDirectly) {
  const std::string fifo = dir + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Bytes received;
  std::thread reader([&] { received = slurp(fifo); });
  auto r = save_file(fifo, std::vector<WriteItem>{a.member(), b.member()}, {});
  reader.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(names_of(must(read_file(received))), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(listing(), std::vector<std::string>{"pipe"});
}

TEST_F(SaveTest, AWritableFileInADirectoryThatIsNotIsRewrittenInPlace) {
  const std::string path = dir + "/model.qlix";
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  const Bytes before = slurp(path);
  // Nothing can be created beside the file, which itself stays writable.
  // Root passes every permission check, so it acts as another user here.
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(dir.c_str(), root ? 0755 : 0555), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  if (root) {
    ASSERT_EQ(::seteuid(65534), 0);
  }
  std::vector<KvEntry> bad{{"mixed", KvValue::array({KvValue::int64(1), KvValue::str("x")})}};
  auto refused = save_file(path, std::vector<WriteItem>{b.member()}, bad);
  const Bytes after_refusal = slurp(path);
  auto saved = save_file(path, std::vector<WriteItem>{b.member()}, {});
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

  // A refusal is found before the file is touched.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ContainerErrorKind::InvalidFrameHeader);
  EXPECT_EQ(after_refusal, before);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(names_of(must(read_file(slurp(path)))), std::vector<std::string>{"b"});
  EXPECT_NE(slurp(path), before);
  EXPECT_EQ(listing(), std::vector<std::string>{"model.qlix"});
}

TEST_F(SaveTest, AMissingDirectoryIsAnIoErrorNamingThePath) {
  auto r = save_file(dir + "/no/such/dir/x.qlix", std::vector<WriteItem>{a.member()}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ContainerErrorKind::Io);
  EXPECT_NE(r.error().message().find(dir + "/no/such/dir/"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace quilix::io
